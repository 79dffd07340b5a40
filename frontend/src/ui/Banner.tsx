import { CircleAlert } from "lucide-react";
import type { ReactNode } from "react";

export function Banner({
  tone = "error",
  children,
  actions,
  testId,
}: {
  tone?: "error" | "info" | "success";
  children: ReactNode;
  actions?: ReactNode;
  testId?: string;
}) {
  return (
    <div className={`banner banner--${tone}`} role={tone === "error" ? "alert" : "status"} data-testid={testId}>
      {tone === "error" && <CircleAlert size={16} aria-hidden className="banner__icon" />}
      <div className="banner__text">{children}</div>
      {actions && <div className="banner__actions">{actions}</div>}
    </div>
  );
}
