import { Banner } from "../ui/Banner";
import { Button } from "../ui/Button";
import { splitErrorCode } from "../lib/errors";
import { upgradeHint } from "../lib/upgrade";
import { useMessages } from "../stores/messages";
import { useSession } from "../stores/session";
import { UpgradeButton } from "./UpgradeButton";

export function ErrorBanner() {
  const message = useMessages((s) => s.errorMessage);
  const dismiss = useMessages((s) => s.dismissError);
  const tier = useSession((s) => s.subscription?.tier);
  if (!message) return null;
  const { code, text } = splitErrorCode(message);
  const hint = upgradeHint(message, tier);
  return (
    <Banner
      tone="error"
      testId="error-banner"
      actions={
        <>
          {hint && <UpgradeButton label={hint} />}
          <Button variant="ghost" size="sm" onClick={dismiss}>
            Dismiss
          </Button>
        </>
      }
    >
      {code && <span className="banner__code">[{code}]</span>}
      <span>{text}</span>
    </Banner>
  );
}
