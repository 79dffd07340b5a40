// Reading what an export sounds like, and finding a word in the transcript.
import { execFileSync } from "node:child_process";
import type { Page } from "@playwright/test";

export const word = (page: Page, text: string) =>
  page.getByTestId("transcript").getByRole("button", { name: new RegExp(`^${text}\\b`) });

// The song's samples over a span, as mono floats at 44.1 kHz.
export function samples(file: string, from: number, to: number): Float32Array {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-ss", String(from), "-t", String(to - from), "-i", file, "-ac", "1", "-ar", "44100", "-f", "f32le", "-"]);
  return new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
}
export const rms = (x: Float32Array) => Math.sqrt(x.reduce((a, v) => a + v * v, 0) / x.length);
// The strength of one frequency in the span (Goertzel), normalised by its length.
export function power(x: Float32Array, hz: number): number {
  const k = 2 * Math.cos((2 * Math.PI * hz) / 44100);
  let s1 = 0;
  let s2 = 0;
  for (const v of x) {
    const s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return Math.sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / x.length;
}
