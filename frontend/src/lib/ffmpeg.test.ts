import { describe, expect, it } from "vitest";
import { ffmpegVersionShown } from "./ffmpeg";

describe("FFmpeg version in Settings", () => {
  it.each([
    ["5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers", "5.1.6-0+deb12u1"],
    ["n7.0 Copyright (c) 2000-2024 the FFmpeg developers", "n7.0"],
    ["N-113000-g1a2b3c4d5e", "N-113000-g1a2b3c4d5e"],
    ["6.1", "6.1"],
    ["", ""],
    [undefined, ""],
  ])("%j shows %j", (version, shown) => expect(ffmpegVersionShown(version)).toBe(shown));
});
