// The strip across the top: who we are, the open file, the update, the plan and the account.
import { Button } from "../ui/Button";
import { Tooltip } from "../ui/Tooltip";
import { baseName } from "../lib/format";
import { isLowBalance, planName, songsLabel, tierTone } from "../lib/plan";
import { useFeedback } from "../stores/feedback";
import { useMessages } from "../stores/messages";
import { useSession } from "../stores/session";
import { useUi } from "../stores/ui";
import { UpdateButton } from "../account/UpdateButton";
import { UpgradeButton } from "./UpgradeButton";

export function Header() {
  const file = useMessages((s) => s.selectedFile);
  const user = useSession((s) => s.user);
  const signedIn = useSession((s) => s.signedIn);
  const subscription = useSession((s) => s.subscription);
  const plan = useSession((s) => s.plan);
  const openAccount = useUi((s) => s.openAccount);
  const low = subscription ? isLowBalance(subscription) : false;
  return (
    <header className="header" data-window-drag>
      <div className="header__brand">
        <img src="/logo.svg" alt="" width={22} height={22} />
        <span className="header__name">Tessaro Editor</span>
        {file && (
          <Tooltip content={file}>
            <span className="header__file" tabIndex={0} data-testid="header-file">
              <span aria-hidden className="header__bullet">•</span>
              {baseName(file)}
            </span>
          </Tooltip>
        )}
      </div>
      <div className="header__actions" data-no-drag>
        <UpdateButton />
        {signedIn && (
          <Button
            variant="ghost"
            size="sm"
            data-testid="give-feedback"
            onClick={() => useFeedback.getState().openForm(useMessages.getState().selectedFile ? "editor" : "welcome")}
          >
            Give Feedback
          </Button>
        )}
        {signedIn && subscription && (
          <>
            <Tooltip content={`${subscription.minutesUsed ?? 0} min transcribed`}>
              <span className={["header__songs", low ? "is-low" : ""].join(" ")} tabIndex={0} data-testid="header-songs">
                {songsLabel(subscription)}
              </span>
            </Tooltip>
            <span className={`badge badge--${tierTone(subscription.tier)}`} data-testid="plan-badge">
              {planName(plan)}
            </span>
            {low && <UpgradeButton label="Upgrade for more" />}
          </>
        )}
        {user ? (
          <Button
            variant="ghost"
            className="avatar-btn"
            aria-label={`Account: ${user.name}`}
            data-testid="account-button"
            onClick={() => openAccount()}
          >
            <span className="avatar" aria-hidden>
              {(user.name[0] ?? "U").toUpperCase()}
            </span>
          </Button>
        ) : (
          <Button variant="secondary" size="sm" data-testid="account-button" onClick={() => openAccount()}>
            Sign In
          </Button>
        )}
      </div>
    </header>
  );
}
