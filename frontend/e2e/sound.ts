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

export type Heard = { src: string; paused: boolean; time: number; wav: number[] };

// The preview element's address and state, and the file it plays, fetched as the page would.
export async function heardPreview(page: Page): Promise<Heard> {
  return page.evaluate(async () => {
    const el = (window as unknown as { __tessaro: { preview: () => HTMLAudioElement } }).__tessaro.preview();
    const bytes = el.src ? new Uint8Array(await (await fetch(el.src)).arrayBuffer()) : new Uint8Array();
    return { src: el.src, paused: el.paused, time: el.currentTime, wav: Array.from(bytes) };
  });
}

// A 16-bit stereo PCM WAV at 44.1 kHz as mono floats.
export function wavMono(bytes: number[]): Float32Array {
  const b = Buffer.from(bytes);
  if (b.toString("ascii", 0, 4) !== "RIFF" || b.readUInt16LE(22) !== 2 || b.readUInt32LE(24) !== 44100) throw new Error("not a 44.1 kHz stereo WAV");
  const frames = b.readUInt32LE(40) / 4;
  const out = new Float32Array(frames);
  for (let i = 0; i < frames; i++) out[i] = (b.readInt16LE(44 + 4 * i) + b.readInt16LE(46 + 4 * i)) / 2 / 32768;
  return out;
}

// The frames of [from, to) seconds of mono floats at 44.1 kHz.
export const span = (x: Float32Array, from: number, to: number) => x.subarray(Math.round(from * 44100), Math.round(to * 44100));
