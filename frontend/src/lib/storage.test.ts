import { afterEach, describe, expect, it, vi } from "vitest";
import {
  KEYS,
  migrateStorage,
  readCheckUpdatesOnStartup,
  readOutputFormat,
  readRaw,
  readRecentFiles,
  readSidebarCollapsed,
  readSuffix,
  readSuffixEnabled,
  readWaveformCollapsed,
  writeBool,
} from "./storage";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("storage defaults and bad stored values", () => {
  it.each<[string, string | null, () => unknown, unknown]>([
    ["output format unset", null, readOutputFormat, "mp3"],
    ["output format opus", "opus", readOutputFormat, "opus"],
    ["output format wav", "wav", readOutputFormat, "mp3"],
    ["output format OPUS", "OPUS", readOutputFormat, "mp3"],
    ["suffix enabled unset", null, readSuffixEnabled, false],
    ["suffix enabled true", "true", readSuffixEnabled, true],
    ["suffix enabled yes", "yes", readSuffixEnabled, false],
    ["suffix unset", null, readSuffix, ""],
    ["suffix text", " (edited)", readSuffix, " (edited)"],
    ["start-up check unset", null, readCheckUpdatesOnStartup, true],
    ["start-up check false", "false", readCheckUpdatesOnStartup, false],
    ["start-up check 0", "0", readCheckUpdatesOnStartup, true],
    ["waveform collapsed unset", null, readWaveformCollapsed, false],
    ["waveform collapsed TRUE", "TRUE", readWaveformCollapsed, false],
  ])("%s", (_name, stored, read, value) => {
    const key = {
      [readOutputFormat.name]: KEYS.outputFormat,
      [readSuffixEnabled.name]: KEYS.suffixEnabled,
      [readSuffix.name]: KEYS.suffix,
      [readCheckUpdatesOnStartup.name]: KEYS.checkUpdatesOnStartup,
      [readWaveformCollapsed.name]: KEYS.waveformCollapsed,
    }[read.name];
    if (stored !== null) localStorage.setItem(key, stored);
    expect(read()).toBe(value);
  });

  it.each([
    [null, 1100, true],
    [null, 1200, false],
    ["false", 800, false],
    ["true", 1600, true],
    ["maybe", 1600, false],
  ])("sidebar collapsed stored %s at width %d → %s", (stored, width, collapsed) => {
    if (stored !== null) localStorage.setItem(KEYS.sidebarCollapsed, stored);
    expect(readSidebarCollapsed(width)).toBe(collapsed);
  });

  it.each([
    ["not json", []],
    ['{"path":"/a"}', []],
    ['[{"path":"/a","openedAt":1},{"path":2,"openedAt":1},null,{"path":"/b"}]', [{ path: "/a", openedAt: 1 }]],
    [JSON.stringify(Array.from({ length: 7 }, (_, i) => ({ path: `/s${i}`, openedAt: i }))), [0, 1, 2, 3, 4].map((i) => ({ path: `/s${i}`, openedAt: i }))],
  ])("recent files from %s", (stored, list) => {
    localStorage.setItem(KEYS.recentFiles, stored);
    expect(readRecentFiles()).toEqual(list);
  });

  it("removes the obsolete key and writes the output format once at start", () => {
    localStorage.setItem("tessaro_transcription_service", "other");
    localStorage.setItem(KEYS.outputFormat, "wav");
    migrateStorage();
    expect(readRaw("tessaro_transcription_service")).toBeNull();
    expect(readRaw(KEYS.outputFormat)).toBe("mp3");
  });

  it("reads defaults and drops writes when the storage refuses", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(readCheckUpdatesOnStartup()).toBe(true);
    expect(readOutputFormat()).toBe("mp3");
    expect(() => writeBool(KEYS.suffixEnabled, true)).not.toThrow();
    expect(() => migrateStorage()).not.toThrow();
  });
});
