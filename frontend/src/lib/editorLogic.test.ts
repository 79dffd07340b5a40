import { describe, expect, it } from "vitest";
import { matchWordIndexes } from "./matching";
import { transcriptLines } from "./transcriptLines";
import { addRecent, recentFolder, recentName, recentTime } from "./recent";
import { clock, durationRefusal, sizeRefusal } from "./limits";
import { INVALID_RANGE, distinctFlagged, mergeAiFindings, rangeLengthSum, reasonsByIndex, validateRanges, wordKey, type SelectionEntry } from "./aiReview";
import { Generation } from "./generation";
import { transcriptionErrorText, hasUnusableWords } from "./transcription";

const ws = (...texts: string[]) => texts.map((word, i) => ({ word, start: i, end: i + 0.5, confidence: 1 }));

describe("word matching", () => {
  it.each([
    ["a phrase over adjacent words", ["bad word"], ["I", "said", "a", "very", "Bad", "word!"], [4, 5]],
    ["a single word alone", ["word"], ["I", "said", "a", "very", "Bad", "word!"], [5]],
    ["repeated phrase windows", ["a b"], ["a", "b", "a", "b"], [0, 1, 2, 3]],
    ["only punctuation never matches", ["!!!", "damn"], ["!!!", "damn."], [1]],
    ["a phrase whose window is taken stops overlapping", ["a a"], ["a", "a", "a"], [0, 1]],
    ["a three-word phrase and a two-word one", ["x y z", "y z"], ["x", "y", "z", "q", "y", "z"], [0, 1, 2, 4, 5]],
    ["an empty list", [], ["damn"], []],
    ["no words", ["damn"], [], []],
    ["punctuation and case inside a phrase", ["dont stop"], ["Don't,", "STOP!"], [0, 1]],
  ])("%s", (_name, list, words, expected) => {
    expect(matchWordIndexes(ws(...words), new Set(list))).toEqual(expected);
  });
});

describe("transcript lines", () => {
  const line = (words: { word: string; start: number; end: number }[]) =>
    transcriptLines(words).map((l) => [l.words.map((w) => w.word).join(" "), l.reason, l.startTime, l.endTime, l.id]);
  it("closes a sentence after 2 s", () => {
    expect(line([{ word: "Hello", start: 0, end: 0.5 }, { word: "there.", start: 0.5, end: 2.1 }, { word: "Next", start: 3, end: 3.2 }])).toEqual([
      ["Hello there.", "sentence", 0, 2.1, "chunk-0"],
      ["Next", "end", 3, 3.2, "chunk-1"],
    ]);
  });
  it("keeps a short sentence open", () => {
    expect(line([{ word: "Hi.", start: 0, end: 0.5 }, { word: "you", start: 0.6, end: 1 }]).map((l) => l[1])).toEqual(["end"]);
  });
  it("cuts a run without punctuation at the word that reaches 12 s", () => {
    const words = Array.from({ length: 14 }, (_, i) => ({ word: `w${i}`, start: i, end: i + 1 }));
    const lines = transcriptLines(words);
    expect(lines[0].words.length).toBe(12);
    expect(lines[0].reason).toBe("time");
    expect(lines[1]).toMatchObject({ startTime: 12, endTime: 14, reason: "end", firstIndex: 12 });
  });
  it.each([
    [6, "end"],
    [7, "sentence"],
  ])("a comma %d s into the line closes it: %s", (at, reason) => {
    const words = [{ word: "so", start: 0, end: 1 }, { word: "go,", start: at - 0.5, end: at }, { word: "on", start: at + 1, end: at + 1.5 }];
    expect(transcriptLines(words)[0].reason).toBe(reason);
  });
  it("has no lines without words", () => expect(transcriptLines([])).toEqual([]));
});

describe("recent files", () => {
  const now = Date.UTC(2026, 5, 15, 12);
  it.each([
    [30_000, "Just now"],
    [60_000, "1 min ago"],
    [89_000, "1 min ago"],
    [90_000, "2 min ago"],
    [59 * 60_000, "59 min ago"],
    [60 * 60_000, "1 h ago"],
    [23 * 3600_000, "23 h ago"],
    [24 * 3600_000, "Yesterday"],
    [36 * 3600_000, "2 days ago"],
    [6 * 86_400_000, "6 days ago"],
  ])("%d ms ago reads %s", (ago, text) => expect(recentTime(now - ago, now)).toBe(text));
  it("older entries show the date", () =>
    expect(recentTime(now - 8 * 86_400_000, now, "en-US")).toBe(new Date(now - 8 * 86_400_000).toLocaleDateString("en-US")));
  it("names and folders", () => {
    expect(recentName("/Users/ann/Music/Song.mp3")).toBe("Song.mp3");
    expect(recentFolder("/Users/ann/Music/Song.mp3")).toBe("~/Music");
    expect(recentFolder("/home/ann/Song.mp3")).toBe("/home/ann");
    expect(recentFolder("C:\\Music\\Song.mp3")).toBe("C:/Music");
  });
  it("a name that is not UTF-8 is kept exactly and shown with U+FFFD", () => {
    const path = "/home/d\uFFFDE9j\uFFFDE0/caf\uFFFDE9.mp3";
    const list = addRecent(addRecent([], path, 1), "/other.mp3", 2);
    expect(addRecent(list, path, 3).map((f) => f.path)).toEqual([path, "/other.mp3"]);
    expect(recentName(path)).toBe("caf\uFFFD.mp3");
    expect(recentFolder(path)).toBe("/home/d\uFFFDj\uFFFD");
  });
  it("keeps five, newest first, unique by path", () => {
    let list = [1, 2, 3, 4, 5].map((n) => ({ path: `/s${n}.mp3`, openedAt: n }));
    list = addRecent(list, "/s3.mp3", 9);
    expect(list.map((f) => f.path)).toEqual(["/s3.mp3", "/s1.mp3", "/s2.mp3", "/s4.mp3", "/s5.mp3"]);
    list = addRecent(list, "/new.mp3", 10);
    expect(list.map((f) => f.path)).toEqual(["/new.mp3", "/s3.mp3", "/s1.mp3", "/s2.mp3", "/s4.mp3"]);
  });
});

describe("limits", () => {
  it.each([
    [15, null],
    [15.01, "File size (15.01 MB) exceeds maximum allowed size of 15 MB. Please select a smaller file or compress your audio."],
  ])("size %d MB", (mb, text) => expect(sizeRefusal(mb)).toBe(text));
  it.each([
    [360, null],
    [361, "Audio duration (6:01) exceeds maximum allowed duration of 6 minutes. Please select a shorter audio file."],
  ])("duration %d s", (s, text) => expect(durationRefusal(s)).toBe(text));
  it.each([
    [0, "0:00"],
    [-3, "0:00"],
    [NaN, "0:00"],
    [65.9, "1:05"],
  ])("clock %d", (s, text) => expect(clock(s)).toBe(text));
});

describe("AI ranges", () => {
  const r = (startIndex: unknown, endIndex: unknown, reason: unknown = "slur") => ({ startIndex, endIndex, reason });
  it.each([
    ["end at the word count", [r(0, 6)]],
    ["negative start", [r(-1, 2)]],
    ["start after end", [r(3, 2)]],
    ["fractional index", [r(1.5, 2)]],
    ["blank reason", [r(1, 2, "  ")]],
    ["missing reason", [{ startIndex: 1, endIndex: 2 }]],
    ["not a list", { startIndex: 1 }],
  ])("refuses %s", (_n, ranges) => expect(() => validateRanges(ranges, 6)).toThrow(INVALID_RANGE));
  it("takes a missing list as empty and trims reasons", () => {
    expect(validateRanges(null, 3)).toEqual([]);
    expect(validateRanges([r(0, 2, " drug ")], 3)).toEqual([{ startIndex: 0, endIndex: 2, reason: "drug" }]);
  });
  it("merges reasons of overlapping ranges and counts both ways", () => {
    const ranges = [
      { startIndex: 2, endIndex: 4, reason: "slur" },
      { startIndex: 4, endIndex: 5, reason: "drug" },
    ];
    expect(reasonsByIndex(ranges).get(4)).toBe("slur; drug");
    expect(reasonsByIndex(ranges).get(5)).toBe("drug");
    expect(distinctFlagged(ranges)).toBe(4);
    expect(rangeLengthSum(ranges)).toBe(5);
  });
  it("merges findings into the selection without dismissed or already selected words", () => {
    const words = ws("a", "b", "c", "d");
    const manual: SelectionEntry = { ...words[1], action: "beep", selectionSource: "manual" };
    const oldAi: SelectionEntry = { ...words[3], action: "mute", selectionSource: "ai", aiReason: "old" };
    const out = mergeAiFindings([manual, oldAi], [{ startIndex: 0, endIndex: 2, reason: "x" }], words, new Set([wordKey(words[2])]), "mute");
    expect(out.map((e) => [e.word, e.selectionSource, e.aiReason ?? null])).toEqual([
      ["b", "manual", null],
      ["a", "ai", "x"],
    ]);
  });
});

describe("stale generations", () => {
  it("only the newest start may act", async () => {
    const gen = new Generation();
    const results: string[] = [];
    const run = async (name: string, ms: number) => {
      const mine = gen.next();
      await new Promise((r) => setTimeout(r, ms));
      if (gen.isCurrent(mine)) results.push(name);
    };
    const slow = run("first", 20);
    const fast = run("second", 1);
    await Promise.all([slow, fast]);
    expect(results).toEqual(["second"]);
    const third = run("third", 5);
    gen.next(); // abandoned
    await third;
    expect(results).toEqual(["second"]);
  });
});

describe("transcription errors", () => {
  it.each([
    ["Too long: 8:06 is over your plan's 8-minute song limit. DJ mixes and podcasts are a planned feature.", "Too long: 8:06 is over your plan's 8-minute song limit. DJ mixes and podcasts are a planned feature."],
    ["[402] You are out of songs for today", "Error [402]: You are out of songs for today"],
    ["upload failed [503]  busy", "Error [503]: upload failed busy"],
    ["network down", "Transcription failed: network down"],
  ])("%s", (message, text) => expect(transcriptionErrorText(message)).toBe(text));
  it.each([
    ["", [], false],
    ["words", [], true],
    ["a", [{ word: " " }], true],
    ["a", [{ word: "a" }], false],
  ])("unusable words %#", (text, words, bad) => expect(hasUnusableWords(text as string, words as { word: string }[])).toBe(bad));
});
