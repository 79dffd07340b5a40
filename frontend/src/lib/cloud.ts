// The cloud service as the interface reaches it itself: the record API (sign-in, words,
// feedback) through its client, and the billing calls with plain fetch.
import PocketBase, { LocalAuthStore } from "pocketbase";
import { KEYS } from "./storage";
import { mapPlan, mapSubscription, type Plan, type Subscription } from "./plan";
import { normalizeWords } from "./words";

export function makeRecordClient(baseUrl: string): PocketBase {
  const pb = new PocketBase(baseUrl, new LocalAuthStore(KEYS.session), "en-US");
  // The start-up and post-sign-in loads may overlap; neither may cancel the other.
  pb.autoCancellation(false);
  return pb;
}

export interface UsageItem {
  id: string;
  date: string;
  fileName: string;
  duration: number;
  creditsUsed: number;
  service: string;
  cached: boolean;
}

export interface UsagePage {
  items: UsageItem[];
  total: number;
}

export class HttpStatusError extends Error {
  constructor(readonly status: number) {
    super(`request failed with status ${status}`);
    this.name = "HttpStatusError";
  }
}

// Account answers must be fresh and must come from the service itself.
const accountRequest = (token: string): RequestInit => ({
  headers: { Authorization: `Bearer ${token}`, "Accept-Language": "en-US" },
  cache: "no-store",
  redirect: "error",
});

async function getJson(url: string, init: RequestInit): Promise<unknown> {
  const res = await fetch(url, init);
  if (!res.ok) throw new HttpStatusError(res.status);
  return res.json();
}

export async function fetchBilling(base: string, token: string): Promise<{ subscription: Subscription; plan: Plan | null }> {
  const body = (await getJson(`${base}/api/billing/me`, accountRequest(token))) as Record<string, unknown> | null;
  return { subscription: mapSubscription(body?.subscription), plan: mapPlan(body?.plan) };
}

const asString = (v: unknown) => (typeof v === "string" ? v : "");
const asNumber = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export async function fetchUsage(base: string, token: string): Promise<UsagePage> {
  const body = (await getJson(`${base}/api/billing/usage?limit=50&offset=0`, accountRequest(token))) as Record<string, unknown> | null;
  const items = Array.isArray(body?.items) ? body.items : [];
  return {
    total: asNumber(body?.total),
    items: items.map((raw) => {
      const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
      return {
        id: asString(r.id),
        date: asString(r.date),
        fileName: asString(r.fileName),
        duration: asNumber(r.duration),
        creditsUsed: asNumber(r.creditsUsed),
        service: asString(r.service),
        cached: r.cached === true,
      };
    }),
  };
}

// One key request at a time: callers that arrive while one is pending share its answer.
export function makeApiKeyFetcher(base: () => string, token: () => string) {
  let pending: Promise<string> | null = null;
  const fetchOnce = async (): Promise<string> => {
    const t = token();
    if (!t) throw new Error("Sign in to your Tessaro account and try again.");
    const read = async (path: string, method: string) => {
      const res = await fetch(`${base()}${path}`, { ...accountRequest(t), method });
      if (!res.ok) throw new Error(`Failed to fetch Tessaro API key (${res.status}).`);
      try {
        return (await res.json()) as { apiKey?: { hasKey?: unknown; raw?: unknown } };
      } catch {
        throw new Error("Tessaro did not return a readable API key response.");
      }
    };
    let answer = await read("/api/billing/api-key", "GET");
    if (answer?.apiKey?.hasKey === false) answer = await read("/api/billing/api-key/regenerate", "POST");
    const raw = answer?.apiKey?.raw;
    if (typeof raw !== "string" || raw === "") throw new Error("Generate a Tessaro API key in your account settings.");
    return raw;
  };
  return (): Promise<string> => {
    if (!pending) pending = fetchOnce().finally(() => (pending = null));
    return pending;
  };
}

export async function fetchWordList(pb: PocketBase): Promise<string[]> {
  // Page by page: a sign-out between two pages must stop the load, not send the next page
  // without a session.
  const words: unknown[] = [];
  for (let page = 1; ; page++) {
    if (!pb.authStore.isValid) throw new Error("signed out while the word list loaded");
    const res = await pb.collection("words").getList<{ word?: unknown }>(page, 500, { skipTotal: true });
    words.push(...res.items.map((r) => r.word));
    if (res.items.length < 500) break;
  }
  return normalizeWords(words);
}

export async function fetchAlcoholExcludedWords(base: string, apiKey: string): Promise<string[]> {
  const failure = "Couldn’t load lyric checks without alcohol references.";
  const res = await fetch(`${base}/api/protected/words?flag_alcohol_references=false`, {
    headers: { "X-API-Key": apiKey },
    cache: "no-store",
    redirect: "error",
  });
  if (!res.ok) throw new Error(failure);
  const body = (await res.json().catch(() => null)) as { words?: unknown; alcohol_excluded?: unknown } | null;
  if (body?.alcohol_excluded !== true) throw new Error(failure);
  const words = Array.isArray(body.words) ? body.words : [];
  return normalizeWords(words.map((w) => (w && typeof w === "object" ? (w as { word?: unknown }).word : undefined)));
}
