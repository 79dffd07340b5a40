import { describe, expect, it } from "vitest";
import type { BatchProgress } from "../bridge/types";
import {
  acceptsAudio,
  aiStatusLabel,
  applyEvent,
  compareCodePoints,
  effectHelp,
  effectOptions,
  effectiveEffect,
  elapsedSeconds,
  errorView,
  editedLabel,
  exitLabel,
  finaliseRows,
  flaggedParts,
  occurrencesLabel,
  randomRunId,
  retryPlan,
  rowList,
  rowsForFiles,
  runAllowed,
  stageLine,
  waitingText,
  type Availability,
  type BatchRow,
  type Rows,
} from "./batch";
import { clock } from "./limits";

const ev = (event: string, rest: Partial<BatchProgress> = {}): BatchProgress => ({ event, index: 0, total: 0, ...rest });
const row = (index: number, status: BatchRow["status"], rest: Partial<BatchRow> = {}): BatchRow => ({ index, file: `/m/${index}.mp3`, status, ...rest });
const rowsOf = (...list: BatchRow[]): Rows => Object.fromEntries(list.map((r) => [r.index, r]));

describe("rows for the input files", () => {
  it("numbers the distinct paths from 1 in ascending order", () => {
    expect(rowList(rowsForFiles(["/m/b.mp3", "/m/a.mp3", "/m/b.mp3"]))).toEqual([
      { index: 1, file: "/m/a.mp3", status: "pending" },
      { index: 2, file: "/m/b.mp3", status: "pending" },
    ]);
  });

  it("orders by code point as the tool orders bytes: upper case first, astral after the private use area", () => {
    const files = ["/m/a.mp3", "/m/\u{1F3B5}.mp3", "/m/\uE000.mp3", "/m/B.mp3"];
    expect(rowList(rowsForFiles(files)).map((r) => r.file)).toEqual(["/m/B.mp3", "/m/a.mp3", "/m/\uE000.mp3", "/m/\u{1F3B5}.mp3"]);
    expect(compareCodePoints("ab", "abc")).toBeLessThan(0);
    expect(compareCodePoints("abc", "abc")).toBe(0);
  });

  it.each([
    ["/m/a.MP3", true],
    ["C:\\m\\b.Flac", true],
    ["/m/c.wma", true],
    ["/m/d.txt", false],
    ["/m/mp3", false],
  ])("accepts %s: %s", (path, ok) => expect(acceptsAudio(path)).toBe(ok));
});

describe("events applied to the rows", () => {
  const start = rowsOf(row(1, "pending"), row(2, "pending"));

  it.each<[string, BatchProgress, Partial<BatchRow>]>([
    ["start replaces the row", ev("start", { index: 2, file: "/x/b.mp3" }), { index: 2, file: "/x/b.mp3", status: "processing" }],
    ["start without a file", ev("start", { index: 2 }), { index: 2, file: "", status: "processing" }],
    ["progress with counters", ev("progress", { index: 2, stage: "rendering", current: 0, total: 100 }), { stage: "rendering", current: 0, total: 100 }],
    ["progress without current has no total", ev("progress", { index: 2, stage: "transcribing", total: 3 }), { stage: "transcribing", current: undefined, total: undefined }],
    ["a fallback with a count", ev("instrumental_fallback", { index: 2, count: 2, reason: "word-limit" }), { instrumentalFallback: { count: 2, reason: "word-limit" } }],
    ["a fallback without a count changes nothing", ev("instrumental_fallback", { index: 2, reason: "x" }), { status: "pending" }],
    ["an error with its code", ev("error", { index: 2, stage: "billing", error: "no", backend_code: "INSUFFICIENT_CREDITS", backend_error: "x" }), { status: "error", stage: "billing", error: "no", backendCode: "INSUFFICIENT_CREDITS" }],
    ["an error falls back to the backend error", ev("error", { index: 2, stage: "transcribing", error: "no", backend_error: "Payment Required" }), { backendCode: "Payment Required" }],
    ["a timeout has no stage", ev("error", { index: 2, stage: "transcribing", reason: "timeout", error: "late" }), { status: "error", stage: undefined, error: "late" }],
  ])("%s", (_, event, want) => {
    const out = applyEvent(start, event, null);
    expect(out.rows[2]).toMatchObject(want);
    expect(out.rows[1]).toBe(start[1]);
  });

  it("a stage's counter never goes back; a new stage or total starts it afresh", () => {
    let rows = start;
    const step = (stage: string, current: number, total: number) =>
      (rows = applyEvent(rows, ev("progress", { index: 1, stage, current, total }), null).rows)[1];
    expect(step("rendering", 60, 100)).toMatchObject({ current: 60 });
    expect(step("rendering", 5, 100)).toMatchObject({ current: 60 });
    expect(step("rendering", 70, 100)).toMatchObject({ current: 70 });
    expect(step("preparing_instrumental", 1, 3)).toMatchObject({ current: 1, total: 3 });
    expect(step("preparing_instrumental", 0, 2)).toMatchObject({ current: 0, total: 2 });
  });

  it("a done row keeps its stage unless it was queued, and is collapsed", () => {
    const done = ev("done", {
      index: 1,
      file: "/m/1.mp3",
      output: "/m/1 (clean).mp3",
      words_muted: 3,
      duration_sec: 4.5,
      ai_status: "completed",
      flagged_words: [{ word: "x", start: 1, end: 2, confidence: 0.9 }],
    });
    const rendering = applyEvent(rowsOf(row(1, "processing", { stage: "finishing", expanded: true })), done, null);
    expect(rendering.rows[1]).toMatchObject({ status: "done", stage: "finishing", output: "/m/1 (clean).mp3", wordsMuted: 3, durationSec: 4.5, aiStatus: "completed", expanded: false });
    expect(rendering.doneFile).toBe("/m/1.mp3");
    const queued = applyEvent(rowsOf(row(1, "processing", { stage: "queued" })), ev("done", { index: 1 }), null);
    expect(queued.rows[1]).toMatchObject({ stage: undefined, flaggedWords: [] });
  });

  it("during a retry the tool's positions stand for the mapped rows; unmapped ones are ignored", () => {
    const rows = rowsOf(row(1, "done"), row(3, "pending"), row(7, "pending"));
    const map = { 1: 3, 2: 7 };
    let r = applyEvent(rows, ev("start", { index: 1, file: "/m/3.mp3" }), map).rows;
    r = applyEvent(r, ev("error", { index: 2, error: "boom" }), map).rows;
    expect(r[3]).toMatchObject({ index: 3, status: "processing" });
    expect(r[7]).toMatchObject({ status: "error", error: "boom" });
    expect(r[1]).toBe(rows[1]);
    expect(applyEvent(r, ev("start", { index: 3 }), map).rows).toBe(r);
  });

  it("events for rows that do not exist are ignored, except start", () => {
    expect(applyEvent(start, ev("progress", { index: 9, stage: "x" }), null).rows).toBe(start);
    expect(applyEvent(start, ev("start", { index: 9 }), null).rows[9]).toMatchObject({ status: "processing" });
  });

  it("meta gives the version, batch_complete the summary and finalises; unknown events change nothing", () => {
    expect(applyEvent(start, ev("meta", { version: "v1.2.3" }), null).version).toBe("v1.2.3");
    const rows = rowsOf(row(1, "done"), row(2, "pending"));
    const plain = applyEvent(rows, ev("batch_complete", { succeeded: 1 }), null);
    expect(plain.summary).toEqual({ succeeded: 1, failed: 0, totalWordsMuted: 0 });
    expect(plain.complete).toBe(true);
    expect(plain.rows[2]).toMatchObject({ status: "error", error: "Not run" });
    const retried = applyEvent(rows, ev("batch_complete", {}), { 1: 2 });
    expect(retried.rows[2]).toMatchObject({ status: "error", error: "Not retried" });
    expect(applyEvent(start, ev("heartbeat", { index: 1 }), null).rows).toBe(start);
  });

  it.each([
    ["the daily code", { backend_code: "DAILY_SONG_LIMIT", error: "refused" }, true],
    ["daily … song in the text", { error: "You reached the daily allowance of songs" }, true],
    ["song … today", { error: "No more songs can be processed today" }, true],
    ["limit … daily, any case", { backend_error: "LIMIT for the DAILY plan" }, true],
    ["daily too far from song", { error: `daily${"x".repeat(31)}song` }, false],
    ["an unrelated refusal", { backend_code: "INSUFFICIENT_CREDITS", error: "not enough credits" }, false],
  ])("the daily notice: %s", (_, rest, want) => {
    expect(applyEvent(start, ev("error", { index: 1, ...rest }), null).dailyNotice === true).toBe(want);
  });
});

describe("finalising the rows", () => {
  const rows = rowsOf(row(1, "pending"), row(2, "processing", { stage: "rendering" }), row(3, "queued"), row(4, "done"), row(5, "error", { error: "x" }));
  it.each([
    [false, false, { 1: "error", 2: "processing", 3: "queued", 4: "done", 5: "error" }],
    [true, false, { 1: "error", 2: "error", 3: "error", 4: "done", 5: "error" }],
    [false, true, { 1: "error", 2: "processing", 3: "queued", 4: "done", 5: "error" }],
    [true, true, { 1: "error", 2: "error", 3: "error", 4: "done", 5: "error" }],
  ])("failed %s, retry mode %s", (failed, retry, want) => {
    const out = finaliseRows(rows, failed, retry);
    expect(Object.fromEntries(Object.values(out).map((r) => [r.index, r.status]))).toEqual(want);
    // A file never started stays, to be run by a retry.
    expect(out[1].error).toBe(retry ? "Not retried" : "Not run");
    if (failed) expect(out[2]).toMatchObject({ stage: undefined, error: "Stopped before finishing" });
    expect(out[5].error).toBe("x");
  });
});

describe("retry plan", () => {
  it("maps the retry positions to the chosen rows in row order, skipping rows without a file", () => {
    const rows = rowsOf(row(3, "error"), row(7, "error"), row(9, "error", { file: "" }));
    expect(retryPlan(rows, [7, 3, 9, 7, 42])).toEqual({ files: ["/m/3.mp3", "/m/7.mp3"], map: { 1: 3, 2: 7 } });
  });
});

describe("effect and availability", () => {
  it.each<[string, Availability, string, boolean]>([
    ["instrumental", "available", "instrumental", true],
    ["instrumental", "checking", "instrumental", false],
    ["instrumental", "not-eligible", "mute", true],
    ["instrumental", "unavailable", "mute", true],
    ["beep", "checking", "beep", true],
  ])("%s with %s → %s, may run %s", (chosen, availability, effective, may) => {
    expect(effectiveEffect(chosen, availability)).toBe(effective);
    expect(runAllowed(effective, availability)).toBe(may);
  });

  it("lists Instrumental while available or chosen, disabled unless available", () => {
    const inst = (a: Availability, e: string) => effectOptions(a, e).find((o) => o.value === "instrumental");
    expect(inst("available", "mute")).toMatchObject({ disabled: false });
    expect(inst("checking", "instrumental")).toMatchObject({ disabled: true });
    expect(inst("not-eligible", "mute")).toBeUndefined();
    expect(effectOptions("available", "mute").map((o) => o.label)).toEqual([
      "Mute", "Beep", "White Noise", "Instrumental", "Filter Out", "Scratch", "Reverse", "Repeat",
    ]);
  });

  it.each<[string, Availability, string | null, boolean]>([
    ["instrumental", "available", "Keeps the music under each edit. Uses additional credits and supports files up to 15 MB with CLI v0.2.20 or newer.", false],
    ["instrumental", "checking", "Checking Instrumental availability…", false],
    ["mute", "not-eligible", "Instrumental is not available for this account right now.", false],
    ["mute", "cap-reached", "You’ve reached the monthly Instrumental song limit.", false],
    ["mute", "insufficient-credits", "Instrumental requires an available credit balance.", false],
    ["mute", "free-pool-empty", "Today’s free Instrumental songs are used up.", false],
    ["mute", "unavailable", "Couldn’t check Instrumental availability.", true],
    ["mute", "available", null, false],
    ["mute", "disabled", null, false],
  ])("help for %s while %s", (effective, availability, text, retry) => {
    const help = effectHelp(effective, availability);
    if (text === null) return expect(help).toBeNull();
    expect(help!.text.startsWith(text)).toBe(true);
    expect(help!.retry).toBe(retry);
  });
});

describe("row texts", () => {
  it.each<[number, (string | undefined)[], string]>([
    [3, ["mute", "mute", "mute"], "3 muted"],
    [2, ["beep", "beep"], "2 edited"],
    [2, ["instrumental", "instrumental"], "2 edited"],
    [0, [], "0 muted"],
  ])("%i words with actions %o read %s", (n, actions, want) => expect(editedLabel(n, actions)).toBe(want));

  it.each<[number | null, boolean, string | null]>([
    [null, false, null],
    [0, false, "Exit: 0"],
    [3, false, "Exit: 3"],
    [-1, true, "Aborted"],
    [-1, false, "Stopped"],
    [-2, false, "Could not start"],
  ])("exit %s (aborted %s) reads %s", (code, aborted, want) => expect(exitLabel(code, aborted)).toBe(want));

  it.each<[Partial<BatchRow> & { status: BatchRow["status"] }, string | null]>([
    [{ status: "processing", stage: "transcribing" }, "transcribing"],
    [{ status: "processing", stage: "rendering", current: 40, total: 100 }, "rendering 40 of 100"],
    [{ status: "processing", stage: "preparing_instrumental", current: 1, total: 3 }, "Preparing instrumental… 1 of 3"],
    [{ status: "processing", stage: "refreshing_instrumental_upload" }, "Refreshing instrumental upload…"],
    [{ status: "done", stage: "preparing_instrumental" }, null],
    [{ status: "done", stage: "finishing" }, null],
    [{ status: "done", stage: "rendering", current: 100, total: 100 }, null],
    [{ status: "processing", stage: "queued" }, null],
    [{ status: "processing" }, null],
  ])("stage line of %o", (r, want) => expect(stageLine(row(1, r.status, r))).toBe(want));

  it.each<[BatchRow["status"], string | undefined, string | null]>([
    ["pending", undefined, "Waiting to start"],
    ["queued", undefined, "Waiting for a free transcription slot…"],
    ["processing", "queued", "Waiting for a free transcription slot…"],
    ["processing", "transcribing", null],
    ["done", undefined, null],
  ])("waiting text of %s/%s", (status, stage, want) => expect(waitingText(row(1, status, { stage }))).toBe(want));

  it.each<[Partial<BatchRow>, { text: string; upgrade: boolean; code: string | null }]>([
    [{ stage: "song_too_long", error: "Too long: 0:08 is over", backendCode: "X" }, { text: "Too long: 0:08 is over", upgrade: false, code: null }],
    [{ stage: "transcribing", error: "no length", backendCode: "SONG_DURATION_UNAVAILABLE" }, { text: "no length", upgrade: false, code: null }],
    [{ stage: "billing", error: "refused", backendCode: "DAILY_SONG_LIMIT" }, { text: "Daily song limit reached", upgrade: true, code: "DAILY_SONG_LIMIT" }],
    [{ stage: "billing", error: "no more songs today" }, { text: "Daily song limit reached", upgrade: true, code: null }],
    [{ stage: "transcribing", error: "Insufficient credits", backendCode: "INSUFFICIENT_CREDITS" }, { text: "Not enough songs", upgrade: true, code: "INSUFFICIENT_CREDITS" }],
    [{ stage: "rendering", error: "ffmpeg failed", backendCode: "RENDER" }, { text: "ffmpeg failed", upgrade: false, code: "RENDER" }],
    [{ stage: "reading", error: "not an audio file" }, { text: "not an audio file", upgrade: false, code: null }],
  ])("error view of %o", (r, want) => expect(errorView(row(1, "error", r))).toEqual(want));

  it.each([
    ["disabled", "Database review"],
    ["completed", "AI reviewed"],
    ["fallback", "AI fallback · database matches used"],
    ["other", null],
    [undefined, null],
  ])("AI status %s", (status, want) => expect(aiStatusLabel(status)).toBe(want));

  it("flagged word details", () => {
    expect(flaggedParts({ word: "shit", start: 1.234, end: 1.5, confidence: 0.876, action: "lowpass", aiReason: "profanity" })).toEqual({
      word: "shit",
      times: "1.23s–1.50s",
      extras: ["88%", "Filter Out"],
      aiReason: "profanity",
    });
    expect(flaggedParts({ word: "x", start: 0, end: 0.5, confidence: 0 })).toEqual({ word: "x", times: "0.00s–0.50s", extras: [], aiReason: null });
    expect(occurrencesLabel(1)).toBe("1 detected occurrence:");
    expect(occurrencesLabel(2)).toBe("2 detected occurrences:");
  });
});

describe("elapsed timer and run IDs", () => {
  it.each([
    [0, "0:00"],
    [999, "0:00"],
    [61_500, "1:01"],
    [600_000, "10:00"],
    [-5000, "0:00"],
  ])("%d ms after the start reads %s", (ms, want) => expect(clock(elapsedSeconds(1_000_000, 1_000_000 + ms))).toBe(want));

  it("makes version 4 UUIDs", () => {
    const id = randomRunId((b) => b.fill(0xff));
    expect(id).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(randomRunId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(randomRunId()).not.toBe(randomRunId());
  });
});
