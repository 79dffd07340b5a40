import { describe, expect, it } from "vitest";
import { baseName, displayPath, formatDuration, formatShortDate, liveHoursLeft, renewText, versionLine } from "./format";

const now = Date.parse("2026-03-01T12:00:00Z");
const inDays = (d: number) => new Date(now + d * 86_400_000).toISOString();

describe("renew texts", () => {
  it.each([
    [-2, "Today"],
    [0, "Today"],
    [0.2, "Tomorrow"],
    [1, "Tomorrow"],
    [3, "3 days"],
    [6.5, "1 weeks"],
    [7, "1 weeks"],
    [10, "2 weeks"],
    [29, "5 weeks"],
    [30, "1 months"],
    [45, "2 months"],
  ])("%d days ahead → %s", (days, text) => expect(renewText(inDays(days), now)).toBe(text));

  it("has nothing to say about a date that does not parse", () => expect(renewText("soon", now)).toBeNull());
});

describe("durations", () => {
  it.each([
    [0, "0s"],
    [45, "45s"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [200, "3m 20s"],
    [3600, "1h 0m"],
    [3900, "1h 5m"],
    [-5, "0s"],
    [NaN, "0s"],
  ])("%d s → %s", (s, text) => expect(formatDuration(s)).toBe(text));
});

describe("dates and versions", () => {
  it.each([
    ["2025-01-05T10:00:00Z", "Jan 5, 2025"],
    ["2025-01-05 10:00:00.000Z", "Jan 5, 2025"],
    ["not a date", ""],
    [undefined, ""],
  ])("%s → %s", (iso, text) => expect(formatShortDate(iso)).toBe(text));

  it.each<[string | undefined, string | undefined, string]>([
    ["dev", "abc1234", "Version dev (abc1234)"],
    ["", "abc1234", "Version dev (abc1234)"],
    ["dev", "unknown", "Version dev"],
    ["dev", "", "Version dev"],
    ["v1.2.31", "abc1234", "Version v1.2.31"],
    [undefined, undefined, "Version dev"],
  ])("version %s commit %s", (v, c, line) => expect(versionLine(v, c)).toBe(line));

  it.each([
    [30, 120, "1.5"],
    [200, 120, "0"],
    [0, 100, "1.7"],
  ])("live hours left with %d of %d minutes used", (used, limit, text) => expect(liveHoursLeft(used, limit, "en-US")).toBe(text));
});

describe("file names", () => {
  it.each([
    ["/m/song.mp3", "/m/song.mp3", "song.mp3"],
    ["/m/caf\uFFFDE9.mp3", "/m/caf\uFFFD.mp3", "caf\uFFFD.mp3"],
    // Only upper-case pairs are escapes; a real U+FFFD stays.
    ["/m/a\uFFFDe9 \uFFFD", "/m/a\uFFFDe9 \uFFFD", "a\uFFFDe9 \uFFFD"],
  ])("%s is shown as %s", (path, shown, name) => {
    expect(displayPath(path)).toBe(shown);
    expect(baseName(path)).toBe(name);
  });
});
