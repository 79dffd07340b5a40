// The kept review's document and its saver: written at most a second after the first change,
// one write at a time, the last state winning; a document is restored whole or not at all.
import { describe, expect, it, vi } from "vitest";
import { keptDocument, KeptSaver, readKeptReview, restoredText, type KeptSource } from "./keptReview";

// Timers the test moves by hand.
function manualTimers() {
  let now = 0;
  const due: { at: number; fn: () => void; id: number }[] = [];
  let next = 1;
  return {
    timers: {
      set: (fn: () => void, ms: number) => {
        const id = next++;
        due.push({ at: now + ms, fn, id });
        return id;
      },
      clear: (h: unknown) => {
        const i = due.findIndex((d) => d.id === h);
        if (i >= 0) due.splice(i, 1);
      },
    },
    advance(ms: number) {
      now += ms;
      for (const d of due.filter((x) => x.at <= now)) {
        due.splice(due.indexOf(d), 1);
        d.fn();
      }
    },
    pending: () => due.length,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("KeptSaver", () => {
  it("writes once, at most a second after the first change, with the last state", async () => {
    const t = manualTimers();
    const write = vi.fn(async (_key: string, _doc: number) => {});
    const saver = new KeptSaver<number>(write, undefined, 1000, t.timers);
    saver.schedule("k", () => 1);
    t.advance(600);
    saver.schedule("k", () => 2);
    t.advance(399);
    expect(write).not.toHaveBeenCalled();
    // A stream of changes does not push the write back.
    saver.schedule("k", () => 3);
    t.advance(1);
    await settle();
    expect(write.mock.calls).toEqual([["k", 3]]);
    expect(saver.dirty).toBe(false);
    expect(t.pending()).toBe(0);
  });

  it("a change during a write is written after it, never before or over it", async () => {
    const t = manualTimers();
    const order: string[] = [];
    let release!: () => void;
    const write = vi.fn(async (_k: string, doc: number) => {
      order.push(`start ${doc}`);
      if (doc === 1) await new Promise<void>((r) => (release = r));
      order.push(`end ${doc}`);
    });
    const saver = new KeptSaver<number>(write, undefined, 1000, t.timers);
    saver.schedule("k", () => 1);
    t.advance(1000);
    await settle();
    saver.schedule("k", () => 2);
    t.advance(1000);
    await settle();
    expect(order).toEqual(["start 1"]);
    release();
    await saver.flush();
    expect(order).toEqual(["start 1", "end 1", "start 2", "end 2"]);
  });

  it("flush writes what is pending at once; cancel drops it; a failed write is reported and the next change written", async () => {
    const t = manualTimers();
    const write = vi.fn(async (_k: string, doc: number) => {
      if (doc === 2) throw new Error("disk full");
    });
    const errors: unknown[] = [];
    const saver = new KeptSaver<number>(write, (e) => errors.push(e), 1000, t.timers);
    saver.schedule("a", () => 1);
    await saver.flush();
    expect(write.mock.calls).toEqual([["a", 1]]);
    expect(t.pending()).toBe(0);

    saver.schedule("a", () => 9);
    saver.cancel();
    t.advance(2000);
    await saver.flush();
    expect(write).toHaveBeenCalledTimes(1);

    saver.schedule("a", () => 2);
    await saver.flush();
    expect(errors.map(String)).toEqual(["Error: disk full"]);
    saver.schedule("a", () => 3);
    t.advance(1000);
    await settle();
    expect(write.mock.calls.at(-1)).toEqual(["a", 3]);
  });
});

const source = (over: Partial<KeptSource> = {}): KeptSource => ({
  transcript: {
    text: "we drink beer",
    words: [
      { word: "we", start: 0.5, end: 0.8, confidence: 0.9 },
      { word: "drink", start: 0.9, end: 1.3, confidence: 0.9, aiReason: "alcohol" },
      { word: "beer", start: 1.4, end: 1.9, confidence: 0.8, needsReview: true, reviewReason: "low confidence" },
    ],
  },
  aiStatus: "completed",
  aiError: "",
  aiRanges: [{ startIndex: 1, endIndex: 1, reason: "alcohol" }],
  selection: [
    { word: "drink", start: 0.9, end: 1.3, confidence: 0.9, aiReason: "alcohol", action: "beep", selectionSource: "ai" },
    { word: "beer", start: 1.4, end: 1.9, confidence: 0.8, action: "scratch", selectionSource: "manual" },
  ],
  dismissed: new Set(["we-0.5-0.8"]),
  regions: [{ id: "r1", start: 2, end: 2.5, source: "manual", createdAt: 5, effect: "reverse" }],
  defaultRegionEffect: "lowpass",
  effectForAll: "beep",
  ...over,
});

describe("the kept document", () => {
  it("reads back exactly what was kept, through JSON", () => {
    const doc = keptDocument(source(), { id: "ab".repeat(32), volume: 0.4 }, true)!;
    const back = readKeptReview(JSON.parse(JSON.stringify(doc)));
    expect(back).toEqual(doc);
    expect(back).toMatchObject({ dismissed: ["we-0.5-0.8"], sound: { id: "ab".repeat(32), volume: 0.4 }, excludeAlcohol: true });
  });

  it("nothing is kept without a transcript, and a review under way is kept as not run", () => {
    expect(keptDocument(source({ transcript: null }), { id: "", volume: 1 }, false)).toBeNull();
    const analyzing = keptDocument(source({ aiStatus: "analyzing" }), { id: "", volume: 1 }, false)!;
    expect(analyzing).toMatchObject({ aiStatus: "idle", aiRanges: [] });
  });

  it.each([
    ["not an object", [1, 2]],
    ["another version", { version: 2 }],
    ["no words", { transcript: { words: [] } }],
    ["a word without a time", { transcript: { words: [{ word: "a", start: "1", end: 2 }] } }],
    ["a selection entry without an effect", { selection: [{ word: "a", start: 1, end: 2 }] }],
    ["a region that ends before it starts", { regions: [{ id: "r", start: 3, end: 2 }] }],
    ["an AI range past the transcript", { aiRanges: [{ startIndex: 0, endIndex: 7, reason: "x" }] }],
  ])("a document with %s is not restored", (_what, change) => {
    const good = JSON.parse(JSON.stringify(keptDocument(source(), { id: "", volume: 1 }, false)));
    const bad = Array.isArray(change) ? change : { ...good, ...change };
    expect(readKeptReview(bad)).toBeNull();
  });

  it("names the day and time of the save", () => {
    const at = new Date(2026, 11, 18, 7, 3).getTime();
    expect(restoredText(at, "en-GB")).toBe("Restored your edits from 18 Dec 2026, 07:03");
  });
});
