import { describe, expect, it } from "vitest";
import type { ProcessProgress, Word } from "../bridge/types";
import {
  instrumentalBlock,
  instrumentalNote,
  overlayPercent,
  overlayTitle,
  regionFrom,
  regionWords,
  renderErrorText,
  renderMethod,
  type ManualRegion,
} from "./render";

const w = (action: string): Word => ({ word: "x", start: 1, end: 2, confidence: 1, action });
const progress = (stage: string, fraction: number | null, message = ""): ProcessProgress => ({ stage, current: 0, total: 0, fraction, message });

describe("manual regions", () => {
  it.each([
    ["0.09 s is refused", 10, 10.09, null],
    ["reversed marks are put in order", 12, 10, [10, 12]],
    ["exactly 0.1 s is accepted", 5, 5.1, [5, 5.1]],
    ["a mark that is not a number is refused", Number.NaN, 3, null],
  ] as const)("%s", (_, a, b, want) => {
    const r = regionFrom([], a, b, "mute", 1000, () => 0.5);
    if (want === null) expect(r).toBeNull();
    else expect(r).toMatchObject({ start: want[0], end: want[1], effect: "mute", source: "manual", id: "manual-1000-5000", createdAt: 1000 });
  });

  it("does not add a region that is already there", () => {
    const first = regionFrom([], 1, 2, "mute", 1, () => 0)!;
    expect(regionFrom([first], 1.0005, 2.0009, "beep", 2)).toBeNull();
    expect(regionFrom([first], 1.01, 2, "beep", 2)).not.toBeNull();
  });

  it("sends renderable regions as words with their effect or the default one", () => {
    const regions: ManualRegion[] = [
      { id: "a", start: 1, end: 2, source: "manual", createdAt: 7, effect: "beep" },
      { id: "b", start: 3, end: 4, source: "manual", createdAt: 8 },
      { id: "c", start: 5, end: 5.05, source: "manual", createdAt: 9 },
    ];
    expect(regionWords(regions, "reverse")).toEqual([
      { word: "manual-region-7", start: 1, end: 2, confidence: 1, action: "beep", needsReview: false },
      { word: "manual-region-8", start: 3, end: 4, confidence: 1, action: "reverse", needsReview: false },
    ]);
  });
});

describe("render method", () => {
  it.each([
    ["scratch without a sound", [w("scratch"), w("mute")], false, "ProcessAudio"],
    ["scratch with a sound", [w("scratch")], true, "ProcessAudioWithSound"],
    ["a sound but no scratch word", [w("beep")], true, "ProcessAudio"],
    ["instrumental beside scratch", [w("scratch"), w("instrumental")], true, "RenderEditorInstrumental"],
  ] as const)("%s", (_, words, sound, want) => expect(renderMethod(words, sound)).toBe(want));
});

describe("processing overlay", () => {
  it.each([
    ["rendering half way", progress("rendering", 0.5), false, 54],
    ["rendering with instrumental", progress("rendering", 0.5), true, 81.5],
    ["waiting for instrumental", progress("instrumental_waiting", 0.4), true, 22],
    ["a fraction past the end is clamped", progress("rendering", 1.7), false, 98],
    ["no fraction pulses", progress("rendering", null), false, null],
    ["another stage pulses", progress("preparing", 0.5), false, null],
    ["nothing yet pulses", null, false, null],
  ] as const)("%s", (_, p, instrumental, want) => {
    const got = overlayPercent(p, instrumental);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want);
  });

  it.each([
    [progress("rendering", 0.95, "Rendering"), "", "Almost done…"],
    [progress("finishing", null, "Writing"), "", "Almost done…"],
    [progress("rendering", 0.5, "Rendering edits"), "Processing audio...", "Rendering edits"],
    [progress("rendering", 0.5), "Processing audio...", "Processing audio..."],
    [null, "", "Processing..."],
  ] as const)("title of %j", (p, loading, want) => expect(overlayTitle(p, loading)).toBe(want));
});

describe("instrumental texts", () => {
  it.each([
    [3, "source_too_large", "Instrumental used mute for 3 words. The original file exceeds the 15 MB Instrumental limit."],
    [1, "word_limit", "Instrumental used mute for 1 word. This track exceeds the 200-word Instrumental limit."],
    [2, "separation_failed", "Instrumental used mute for 2 words. Vocal separation failed for those words."],
    [2, "something-new", "Instrumental used mute for 2 words."],
  ] as const)("note for %d words, %s", (n, reason, want) => expect(instrumentalNote(n, reason)).toBe(want));

  it.each([
    [null, "s", true, "Transcribe the track to use Instrumental."],
    ["available", "s", true, ""],
    ["available", "s", false, "The original track is no longer open."],
    ["cap-reached", "s", true, "You’ve reached the monthly Instrumental song limit."],
    ["session-unavailable", "s", true, "Instrumental is currently unavailable in the editor."],
    ["free-pool-empty", "s", true, expect.stringMatching(/^Today’s free Instrumental songs are used up\. More are available tomorrow.*Pro/)],
    ["surprise", "s", true, "Instrumental availability could not be verified."],
  ] as const)("reason for state %s", (state, session, open, want) => expect(instrumentalBlock(state, session, open)).toEqual(want));
});

describe("render failures", () => {
  it.each([
    ["FFmpeg not found in PATH", "Error processing audio: FFmpeg not found in PATH", true],
    ["error executing ffmpeg: exit 1", "Couldn't create the edited file. Check the word timings and try again.", false],
    ["bad ffmpeg output", "Couldn't create the edited file. Check the word timings and try again.", false],
    ["disk full", "Error processing audio: disk full", false],
  ] as const)("%s", (message, text, missing) => expect(renderErrorText(message)).toEqual({ text, ffmpegMissing: missing }));
});
