// Plan numbers derived from the billing record. One song costs 84 credits.
export const CREDITS_PER_SONG = 84;

export interface Subscription {
  tier?: string;
  status?: string;
  creditsRemaining?: number;
  creditsTotal?: number;
  dailySongsLimit?: number;
  dailySongsUsed?: number;
  songsRemaining?: number;
  songsTotal?: number;
  maxSongMinutes?: number;
  complimentaryEndsAt?: string;
  renewsAt?: string;
  minutesUsed?: number;
  minutesLimit?: number;
  liveMinutesUsed?: number;
  liveMinutesLimit?: number;
  dailyInstrumentalLimit?: number | null; // pieces a day; null: no cap
  dailyInstrumentalUsed?: number;
}

export interface Plan {
  code?: string;
  name?: string;
  features?: string[];
  pricing?: unknown;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

// Takes the service's subscription object field by field; anything of the wrong type is absent.
export function mapSubscription(raw: unknown): Subscription {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const status = str(r.status);
  return {
    tier: str(r.tier),
    // A paused subscription still gives the user everything an active one does.
    status: status === "paused" ? "active" : status,
    creditsRemaining: num(r.creditsRemaining),
    creditsTotal: num(r.creditsTotal),
    dailySongsLimit: num(r.dailySongsLimit),
    dailySongsUsed: num(r.dailySongsUsed),
    songsRemaining: num(r.songsRemaining),
    songsTotal: num(r.songsTotal),
    maxSongMinutes: num(r.maxSongMinutes),
    complimentaryEndsAt: str(r.complimentaryEndsAt),
    renewsAt: str(r.renewsAt),
    minutesUsed: num(r.minutesUsed),
    minutesLimit: num(r.minutesLimit),
    liveMinutesUsed: num(r.liveMinutesUsed),
    liveMinutesLimit: num(r.liveMinutesLimit),
    dailyInstrumentalLimit: r.dailyInstrumentalLimit === null ? null : num(r.dailyInstrumentalLimit),
    dailyInstrumentalUsed: num(r.dailyInstrumentalUsed),
  };
}

export function mapPlan(raw: unknown): Plan | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  return {
    code: str(r.code),
    name: str(r.name),
    features: Array.isArray(r.features) ? r.features.filter((f): f is string => typeof f === "string") : [],
    pricing: r.pricing,
  };
}

export const isDaily = (s: Subscription) => (s.dailySongsLimit ?? 0) > 0;

export function songsLeft(s: Subscription): number {
  if (isDaily(s)) return Math.max(0, s.dailySongsLimit! - (s.dailySongsUsed ?? 0));
  if (s.songsRemaining !== undefined) return s.songsRemaining;
  return Math.floor((s.creditsRemaining ?? 0) / CREDITS_PER_SONG);
}

export function songsInAllowance(s: Subscription): number {
  if (isDaily(s)) return s.dailySongsLimit!;
  if (s.songsTotal !== undefined) return s.songsTotal;
  return Math.floor((s.creditsTotal ?? 0) / CREDITS_PER_SONG);
}

export function songsLabel(s: Subscription): string {
  if (isDaily(s)) return `${songsLeft(s)} of ${s.dailySongsLimit} songs left today`;
  return `${songsLeft(s)} songs left`;
}

export function percentLeft(s: Subscription): number {
  const total = songsInAllowance(s);
  if (total === 0) return 0;
  return Math.round((songsLeft(s) / total) * 100);
}

export function creditsAsSongs(credits: number, locale?: string): string {
  const songs = Math.round((credits / CREDITS_PER_SONG) * 10) / 10;
  return songs.toLocaleString(locale, { maximumFractionDigits: 1 });
}

// The songs one usage item took, in the unit the plan counts: a daily plan counts each charged
// transcription as one song whatever its credits, so "Songs" and "… of … songs left today" agree.
export function itemSongs(item: { creditsUsed: number; cached: boolean }, s: Subscription | null | undefined, locale?: string): string {
  if (s && isDaily(s)) return item.cached ? "0" : "1";
  return creditsAsSongs(item.creditsUsed, locale);
}

// The songs of all these items, as itemSongs counts them.
export function songsUsed(items: { creditsUsed: number; cached: boolean }[], s: Subscription | null | undefined, locale?: string): string {
  if (s && isDaily(s)) return items.filter((u) => !u.cached).length.toLocaleString(locale);
  return creditsAsSongs(items.reduce((sum, u) => sum + u.creditsUsed, 0), locale);
}

// Instrumental pieces the plan has left today: a count, "unlimited", or null when the service
// does not say (then nobody is warned).
export type PiecesLeft = number | "unlimited" | null;

export function instrumentalPiecesLeft(s: Subscription | null | undefined): PiecesLeft {
  if (!s || s.dailyInstrumentalLimit === undefined) return null;
  if (s.dailyInstrumentalLimit === null) return "unlimited";
  if (s.dailyInstrumentalUsed === undefined) return null;
  return Math.max(0, s.dailyInstrumentalLimit - s.dailyInstrumentalUsed);
}

// Live listening is not in every plan: without an allowance "0 live hours left" says nothing.
export const hasLiveListening = (s: Subscription | null | undefined) =>
  s?.liveMinutesUsed !== undefined && s?.liveMinutesLimit !== undefined && s.liveMinutesLimit > 0;

export const isLowBalance = (s: Subscription) => s.tier === "free" && (s.creditsRemaining ?? Infinity) < 70;

// The longest song in whole minutes, or 0 when the plan sets none.
export function longestSongMinutes(s: Subscription | null | undefined): number {
  const m = s?.maxSongMinutes;
  return typeof m === "number" && Number.isFinite(m) && m > 0 ? Math.floor(m) : 0;
}

export function longestSongLabel(s: Subscription | null | undefined): string | null {
  const m = longestSongMinutes(s);
  return m > 0 ? `Songs up to ${m} minutes` : null;
}

// "Free Plan", "Pro Plan": the plan's name, or Free without one.
export const planName = (plan: Plan | null | undefined) => plan?.name || "Free";

// Badge colours follow the tier; unknown tiers look like paid ones.
export function tierTone(tier: string | undefined): "free" | "pro" | "enterprise" {
  if (!tier || tier === "free") return "free";
  if (tier === "enterprise") return "enterprise";
  return "pro";
}
