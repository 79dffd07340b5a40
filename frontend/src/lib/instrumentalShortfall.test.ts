// Warning before a render that asks for more instrumental pieces than the plan has left.
import { describe, expect, it } from "vitest";
import { instrumentalPiecesLeft, mapSubscription, type PiecesLeft } from "./plan";
import { instrumentalShortfall, namedWords, pieceKey, shortfallText } from "./instrumentalShortfall";

const w = (word: string, start: number, action = "instrumental") => ({ word, start, end: start + 0.4, action });
// Out of song order on purpose: the words past the allowance are the latest ones.
const three = [w("damn", 70), w("hell", 42), w("beep", 50, "beep"), w("shoot", 115)];

describe("instrumental shortfall", () => {
  it.each<[string, ReturnType<typeof w>[], string[], PiecesLeft, { needed: number; left: number; over: string[] } | null]>([
    ["no instrumental words", [w("a", 1, "mute"), w("b", 2, "beep")], [], 0, null],
    ["within the allowance", three, [], 3, null],
    ["over the allowance: the latest words go over", three, [], 1, { needed: 3, left: 1, over: ["damn", "shoot"] }],
    ["nothing left", three, [], 0, { needed: 3, left: 0, over: ["hell", "damn", "shoot"] }],
    ["pieces this session already has cost nothing", three, [pieceKey(w("hell", 42)), pieceKey(w("shoot", 115))], 1, null],
    ["a word asked twice is one piece", [w("hell", 42), w("Hell", 42), w("damn", 70)], [], 1, { needed: 2, left: 1, over: ["damn"] }],
    ["allowance unknown", three, [], null, null],
    ["unlimited plan", three, [], "unlimited", null],
  ])("%s", (_name, words, delivered, left, want) => {
    const got = instrumentalShortfall(words, new Set(delivered), left);
    expect(got && { ...got, over: got.over.map((x) => x.word) }).toEqual(want);
  });

  it.each<[string, unknown, PiecesLeft]>([
    ["a daily cap with today's use", { dailyInstrumentalLimit: 50, dailyInstrumentalUsed: 48 }, 2],
    ["used past the cap", { dailyInstrumentalLimit: 5, dailyInstrumentalUsed: 7 }, 0],
    ["no cap", { dailyInstrumentalLimit: null, dailyInstrumentalUsed: 3 }, "unlimited"],
    ["a service that does not say", { dailySongsLimit: 10 }, null],
    ["a cap without today's use", { dailyInstrumentalLimit: 5 }, null],
    ["a cap of the wrong type", { dailyInstrumentalLimit: "5", dailyInstrumentalUsed: 0 }, null],
  ])("pieces left: %s", (_name, raw, want) => {
    expect(instrumentalPiecesLeft(mapSubscription(raw))).toEqual(want);
  });
  it("pieces left before the plan has loaded: unknown", () => expect(instrumentalPiecesLeft(null)).toBeNull());

  it.each([
    [[w("hell,", 42), w("damn", 70.9)], "hell (0:42), damn (1:10)"],
    [[1, 2, 3, 4, 5].map((i) => w(`w${i}`, i)), "w1 (0:01), w2 (0:02), w3 (0:03), w4 (0:04), w5 (0:05)"],
    [[1, 2, 3, 4, 5, 6, 7].map((i) => w(`w${i}`, i)), "w1 (0:01), w2 (0:02), w3 (0:03), w4 (0:04) and 3 more"],
    [[w("?!", 3)], "?! (0:03)"],
  ])("names %#", (words, text) => {
    expect(namedWords(words)).toBe(text);
  });

  it("says what the render needs and what is left", () => {
    expect(shortfallText({ needed: 3, left: 1 })).toBe("This render needs 3 new instrumental pieces, and your plan has 1 left today.");
    expect(shortfallText({ needed: 1, left: 0 })).toBe("This render needs 1 new instrumental piece, and your plan has none left today.");
  });
});
