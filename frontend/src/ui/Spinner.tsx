import { LoaderCircle } from "lucide-react";

export function Spinner({ size = 16, label }: { size?: number; label?: string }) {
  return <LoaderCircle className="spinner" size={size} aria-hidden={label ? undefined : true} aria-label={label} role={label ? "status" : undefined} />;
}
