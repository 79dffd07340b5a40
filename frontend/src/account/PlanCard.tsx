import { Button } from "../ui/Button";
import { ProgressBar } from "../ui/ProgressBar";
import { renewText, liveHoursLeft } from "../lib/format";
import { hasLiveListening, isDaily, longestSongLabel, percentLeft, planName, songsLabel, tierTone } from "../lib/plan";
import { useSession } from "../stores/session";
import { openExternal } from "../app/openExternal";
import { sitePages } from "../config";

export function PlanCard() {
  const subscription = useSession((s) => s.subscription);
  const plan = useSession((s) => s.plan);
  const tier = subscription?.tier;
  const free = !tier || tier === "free";
  const longest = longestSongLabel(subscription);
  const renew = subscription?.renewsAt ? renewText(subscription.renewsAt) : null;
  return (
    <section className="plan-card" aria-label="Plan" data-testid="plan-card">
      <div className="plan-card__top">
        <div>
          <span className={`plan-card__name tone--${tierTone(tier)}`}>{planName(plan)} Plan</span>
          {subscription?.status === "active" && <span className="pill pill--success">Active</span>}
        </div>
        <Button variant={free ? "upgrade" : "secondary"} size="sm" onClick={() => openExternal(sitePages.billing())}>
          {free ? "Upgrade for more" : "Manage plan"}
        </Button>
      </div>
      <div className="plan-card__row">
        <span className="muted">Songs remaining</span>
        <span className="plan-card__songs" data-testid="plan-songs">
          {subscription ? songsLabel(subscription) : "0 songs left"}
        </span>
      </div>
      <ProgressBar value={subscription ? percentLeft(subscription) : 0} label="Songs remaining" />
      <div className="plan-card__meta">
        <span>{longest ?? `${subscription?.minutesUsed ?? 0} min transcribed`}</span>
        {subscription && isDaily(subscription) ? (
          <span>Resets daily</span>
        ) : (
          renew && <span>Renews in {renew}</span>
        )}
      </div>
      {subscription && hasLiveListening(subscription) && (
        <div className="plan-card__meta">
          <span>{liveHoursLeft(subscription.liveMinutesUsed!, subscription.liveMinutesLimit!)} live hours left</span>
        </div>
      )}
    </section>
  );
}
