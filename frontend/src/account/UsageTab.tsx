import { itemSongs } from "../lib/plan";
import { formatDuration, formatShortDate } from "../lib/format";
import { useSession } from "../stores/session";

const songsText = (n: string) => `${n} ${n === "1" ? "song" : "songs"}`;

export function UsageTab() {
  const usage = useSession((s) => s.usage);
  const subscription = useSession((s) => s.subscription);
  return (
    <div className="tab-pane">
      <div className="section-head">
        <h3 className="section-title">Recent Transcriptions</h3>
        <span className="muted small">{usage.length} total</span>
      </div>
      {usage.length === 0 ? (
        <div className="empty">
          <p>No transcriptions yet</p>
          <p className="muted small">Your usage history will appear here</p>
        </div>
      ) : (
        <ul className="usage-list" data-testid="usage-list">
          {usage.map((u) => (
            <li key={u.id || `${u.date}-${u.fileName}`} className="usage-item">
              <div className="usage-item__main">
                <span className="usage-item__name">{u.fileName}</span>
                <span className="muted small">
                  {formatShortDate(u.date)} • {formatDuration(u.duration)}
                </span>
              </div>
              <div className="usage-item__side">
                {u.cached ? <span className="pill">Cached</span> : <span className="num">{songsText(itemSongs(u, subscription))}</span>}
                <span className="muted small">{u.service}</span>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
