// Times, dates and counts as the account panel writes them.
const DAY_MS = 86_400_000;

// "Renews in …" wording for the time until an ISO date.
export function renewText(renewsAt: string, now: number = Date.now()): string | null {
  const at = Date.parse(renewsAt);
  if (Number.isNaN(at)) return null;
  const days = Math.ceil((at - now) / DAY_MS);
  if (days <= 0) return "Today";
  if (days === 1) return "Tomorrow";
  if (days < 7) return `${days} days`;
  if (days < 30) return `${Math.ceil(days / 7)} weeks`;
  return `${Math.ceil(days / 30)} months`;
}

// 1h 5m, 3m 20s, 45s.
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

// "Jan 5, 2025"; empty for a date that does not parse.
export function formatShortDate(iso: string | undefined): string {
  if (!iso) return "";
  // The record API writes "2025-01-05 10:00:00.000Z"; Date wants a T between date and time.
  const t = Date.parse(iso.replace(" ", "T"));
  if (Number.isNaN(t)) return "";
  return new Date(t).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
}

export const formatCount = (n: number, locale?: string) => n.toLocaleString(locale);

// At most one decimal: 1.5, 2.
export const oneDecimal = (n: number, locale?: string) =>
  (Math.round(n * 10) / 10).toLocaleString(locale, { maximumFractionDigits: 1 });

export function liveHoursLeft(used: number, limit: number, locale?: string): string {
  return oneDecimal(Math.max(0, limit - used) / 60, locale);
}

export function versionLine(version: string | undefined, commit: string | undefined): string {
  if (version === undefined) return "Version dev";
  const dev = version === "dev" || version === "";
  if (dev && commit && commit !== "unknown") return `Version dev (${commit})`;
  return `Version ${dev ? "dev" : version}`;
}

// The backend sends a byte of a file name that is not UTF-8 as U+FFFD and two hex digits, so
// the page can hand the path back exactly; people see just the U+FFFD.
export function displayPath(path: string): string {
  return path.replace(/\uFFFD[0-9A-F]{2}/g, "\uFFFD");
}

export function baseName(path: string): string {
  const parts = displayPath(path).split(/[\\/]/);
  return parts[parts.length - 1] || path;
}
