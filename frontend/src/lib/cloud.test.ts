import { afterEach, describe, expect, it, vi } from "vitest";
import { fetchAlcoholExcludedWords, makeApiKeyFetcher } from "./cloud";
import { normalizeWords } from "./words";

afterEach(() => vi.unstubAllGlobals());

const json = (status: number, body: unknown) =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

describe("API key", () => {
  it("shares one request between callers that arrive while it is pending, then asks afresh", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const fetchMock = vi.fn(async () => {
      await gate;
      return json(200, { apiKey: { hasKey: true, raw: "key-1" } });
    });
    vi.stubGlobal("fetch", fetchMock);
    const getKey = makeApiKeyFetcher(() => "https://cloud", () => "tok");
    const both = Promise.all([getKey(), getKey()]);
    release();
    expect(await both).toEqual(["key-1", "key-1"]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await getKey();
    expect(fetchMock).toHaveBeenCalledTimes(2);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("https://cloud/api/billing/api-key");
    expect(init).toMatchObject({ cache: "no-store", redirect: "error", headers: { Authorization: "Bearer tok" } });
  });

  it.each<[string, string, Response[], string]>([
    ["no session", "", [], "Sign in to your Tessaro account and try again."],
    ["refused", "tok", [json(401, {})], "Failed to fetch Tessaro API key (401)."],
    ["unreadable", "tok", [json(200, "not json")], "Tessaro did not return a readable API key response."],
    ["empty key", "tok", [json(200, { apiKey: { hasKey: true, raw: "" } })], "Generate a Tessaro API key in your account settings."],
    ["regeneration refused", "tok", [json(200, { apiKey: { hasKey: false } }), json(500, {})], "Failed to fetch Tessaro API key (500)."],
  ])("fails when %s", async (_name, token, answers, message) => {
    const fetchMock = vi.fn();
    for (const a of answers) fetchMock.mockResolvedValueOnce(a);
    vi.stubGlobal("fetch", fetchMock);
    await expect(makeApiKeyFetcher(() => "https://cloud", () => token)()).rejects.toThrow(message);
  });

  it("creates a key when the account has none", async () => {
    const fetchMock = vi
      .fn()
      .mockResolvedValueOnce(json(200, { apiKey: { hasKey: false, raw: null } }))
      .mockResolvedValueOnce(json(200, { apiKey: { hasKey: true, raw: "fresh" } }));
    vi.stubGlobal("fetch", fetchMock);
    expect(await makeApiKeyFetcher(() => "https://cloud", () => "tok")()).toBe("fresh");
    expect(fetchMock.mock.calls[1][0]).toBe("https://cloud/api/billing/api-key/regenerate");
    expect(fetchMock.mock.calls[1][1]).toMatchObject({ method: "POST" });
  });
});

describe("word lists", () => {
  it("normalises entries and drops empty ones", () => {
    expect(normalizeWords(["  Damn! ", "WH'AT?", '"."', "", 5, null, "a;b:c"])).toEqual(["damn", "what", "abc"]);
  });

  it.each<[string, Response, string[] | string]>([
    ["an alcohol-free list", json(200, { alcohol_excluded: true, words: [{ word: "Heck!" }, { word: "" }, {}] }), ["heck"]],
    ["a list that still holds alcohol", json(200, { alcohol_excluded: false, words: [] }), "Couldn’t load lyric checks without alcohol references."],
    ["a refusal", json(403, {}), "Couldn’t load lyric checks without alcohol references."],
  ])("alcohol-excluded list: %s", async (_name, answer, expected) => {
    vi.stubGlobal("fetch", vi.fn().mockResolvedValue(answer));
    const run = fetchAlcoholExcludedWords("https://cloud", "key");
    if (typeof expected === "string") await expect(run).rejects.toThrow(expected);
    else expect(await run).toEqual(expected);
  });
});
