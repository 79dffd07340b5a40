import { Button } from "../ui/Button";
import { formatCount, formatShortDate, oneDecimal } from "../lib/format";
import { isDaily, longestSongLabel, planName, songsInAllowance } from "../lib/plan";
import { useSession } from "../stores/session";
import { openExternal } from "../app/openExternal";
import { sitePages } from "../config";

export function BillingTab() {
  const subscription = useSession((s) => s.subscription);
  const plan = useSession((s) => s.plan);
  const free = !subscription?.tier || subscription.tier === "free";
  const longest = longestSongLabel(subscription);
  const status = subscription?.status;
  const daily = subscription ? isDaily(subscription) : false;
  return (
    <div className="tab-pane">
      <h3 className="section-title">Current Plan</h3>
      <div className="billing-plan" data-testid="billing-plan">
        <span className="billing-plan__name">{planName(plan)}</span>
        {status && <span className={status === "active" ? "pill pill--success" : "pill"}>{status === "active" ? "Active" : status}</span>}
      </div>
      {subscription?.complimentaryEndsAt && (
        <p className="muted small">Complimentary access until {formatShortDate(subscription.complimentaryEndsAt)}</p>
      )}
      {subscription && (
        <ul className="bullet-list" data-testid="billing-allowance">
          <li>
            {daily
              ? `${subscription.dailySongsLimit} ${subscription.dailySongsLimit === 1 ? "song per day" : "songs per day"}`
              : `${formatCount(songsInAllowance(subscription))} songs in this cycle`}
          </li>
          {longest && <li>{longest}</li>}
          {(subscription.liveMinutesLimit ?? 0) > 0 && (
            <li>{oneDecimal(subscription.liveMinutesLimit! / 60)} hours of Live Listening in this cycle</li>
          )}
        </ul>
      )}
      <h3 className="section-title">Manage billing</h3>
      <Button variant={free ? "upgrade" : "secondary"} onClick={() => openExternal(sitePages.billing())}>
        {free ? "Upgrade for more monthly songs and a higher song-length limit on the Tessaro website" : "Change your plan or billing on the Tessaro website"}
      </Button>
    </div>
  );
}
