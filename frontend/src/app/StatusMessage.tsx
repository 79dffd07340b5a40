import { upgradeHint } from "../lib/upgrade";
import { useMessages } from "../stores/messages";
import { useSession } from "../stores/session";
import { UpgradeButton } from "./UpgradeButton";

// The transient notice, kept in a live region so it is read out as it changes.
export function StatusMessage() {
  const message = useMessages((s) => s.statusMessage);
  const tier = useSession((s) => s.subscription?.tier);
  const hint = message ? upgradeHint(message, tier) : null;
  return (
    <div className="status-toast-region" role="status" aria-live="polite">
      {message && (
        <div className="status-toast" data-testid="status-message">
          <span>{message}</span>
          {hint && <UpgradeButton label={hint} />}
        </div>
      )}
    </div>
  );
}
