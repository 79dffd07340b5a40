import { describe, expect, it } from "vitest";
import { exportFileName, isSuffixValid, suffixInForce } from "./suffix";

describe("suffix validation", () => {
  it.each([
    ["_edited", true],
    [" (edited)", true],
    ["", true],
    ["-clean.v2", true],
    ["a:b", false],
    ["a/b", false],
    ["a\\b", false],
    ["<x>", false],
    ['"x"', false],
    ["x|y", false],
    ["x?", false],
    ["x*", false],
    ["tab\there", false],
    ["\u001f", false],
    ["\u007f", true],
  ])("%j valid: %s", (suffix, valid) => expect(isSuffixValid(suffix)).toBe(valid));

  it("is only in force while enabled", () => {
    expect(suffixInForce(false, "_edited")).toBe("");
    expect(suffixInForce(true, "_edited")).toBe("_edited");
  });
});

describe("file-name preview", () => {
  it.each<[string | null, string, "mp3" | "opus", string]>([
    [null, "", "mp3", "Five Girls.mp3"],
    [null, "_edited", "opus", "Five Girls_edited.opus"],
    ["/music/Song.final.wav", " (edited)", "mp3", "Song.final (edited).mp3"],
    ["/music/.hidden", "", "mp3", ".hidden.mp3"],
    ["/music/odd\\name.mp3", "", "opus", "odd\\name.opus"],
    ["C:\\Music\\Track.flac", "_x", "mp3", "Track_x.mp3"],
    ["/music/noext", "", "mp3", "noext.mp3"],
  ])("%s + %j as %s → %s", (path, suffix, format, name) => expect(exportFileName(path, suffix, format)).toBe(name));
});
