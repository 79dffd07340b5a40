// What Settings shows of the FFmpeg found.

// The status's version is the rest of the tool's first line after "ffmpeg version": the number
// and then the build's remarks ("5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers").
// Only the number says which FFmpeg it is; an empty version stays empty.
export function ffmpegVersionShown(version: string | undefined): string {
  return (version ?? "").trim().split(/\s+/)[0] ?? "";
}
