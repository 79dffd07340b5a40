import { Progress as P } from "radix-ui";

export function ProgressBar({ value, label, tone = "accent" }: { value: number; label: string; tone?: "accent" | "warn" }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <P.Root className={`progress progress--${tone}`} value={v} aria-label={label}>
      <P.Indicator className="progress__bar" style={{ transform: `translateX(-${100 - v}%)` }} />
    </P.Root>
  );
}
