import { songsUsed } from "../lib/plan";
import { formatShortDate } from "../lib/format";
import { useSession } from "../stores/session";

export function AccountTab() {
  const user = useSession((s) => s.user);
  const usage = useSession((s) => s.usage);
  const total = useSession((s) => s.usageTotal);
  const files = total > 0 ? total : usage.length;
  const minutes = Math.round(usage.reduce((sum, u) => sum + u.duration, 0) / 60);
  const subscription = useSession((s) => s.subscription);
  return (
    <div className="tab-pane">
      <h3 className="section-title">Profile</h3>
      <div className="field">
        <label htmlFor="profile-name">Display Name</label>
        <input id="profile-name" className="input" readOnly value={user?.name ?? ""} />
      </div>
      <div className="field">
        <label htmlFor="profile-email">Email Address</label>
        <input id="profile-email" className="input" readOnly value={user?.email ?? ""} />
      </div>
      <h3 className="section-title">Quick Stats</h3>
      <dl className="stats" data-testid="quick-stats">
        <div>
          <dt>Files</dt>
          <dd data-testid="stat-files">{files}</dd>
        </div>
        <div>
          <dt>Minutes</dt>
          <dd data-testid="stat-minutes">{minutes}</dd>
        </div>
        <div>
          <dt>Songs</dt>
          <dd data-testid="stat-songs">{songsUsed(usage, subscription)}</dd>
        </div>
      </dl>
      {user?.createdAt && <p className="muted small">Member since {formatShortDate(user.createdAt)}</p>}
    </div>
  );
}
