// The shared player over a stand-in media element: the spans it plays, how a range ends, and
// which of several loads may act.
import { beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({ GetAudioData: vi.fn(), WriteLog: vi.fn() }));
vi.mock("../bridge/methods", () => ({ App: backend }));

import { AudioPlayer } from "./audioPlayer";

// Enough of a media element: time, duration, play and pause with their events, and a source
// that becomes playable (or fails) when loaded.
class FakeMedia extends EventTarget {
  currentTime = 0;
  duration = 10;
  paused = true;
  readyState = 0;
  error: { code: number; message: string } | null = null;
  volume = 1;
  preload = "";
  src = "";
  failNext = false;
  load() {
    const fail = this.failNext;
    this.failNext = false;
    setTimeout(() => {
      if (fail) {
        this.error = { code: 4, message: "unsupported" };
        this.dispatchEvent(new Event("error"));
      } else {
        this.error = null;
        this.readyState = 4;
        this.dispatchEvent(new Event("canplay"));
      }
    }, 1);
  }
  async play() {
    this.paused = false;
    this.dispatchEvent(new Event("play"));
  }
  pause() {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  removeAttribute() {}
}

let frames: FrameRequestCallback[] = [];
const tick = (t: number, m: FakeMedia) => {
  m.currentTime = t;
  const run = frames;
  frames = [];
  run.forEach((f) => f(0));
};

beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", () => {});
  // No decoding here: peaks stay empty and playback still works.
  vi.stubGlobal("fetch", () => Promise.reject(new Error("no network")));
  backend.GetAudioData.mockImplementation(async (p: string) => `data:audio/mpeg;base64,${p}`);
  backend.WriteLog.mockResolvedValue(null);
});

const make = () => {
  const m = new FakeMedia();
  return { m, p: new AudioPlayer(m as unknown as HTMLAudioElement) };
};

describe("ranges", () => {
  it.each([
    ["a word at 0.3–0.6 s plays 0.0 to 1.6 s", (p: AudioPlayer) => p.playWord({ start: 0.3, end: 0.6 }), 0, 1.6],
    ["a word near the end stops at the duration", (p: AudioPlayer) => p.playWord({ start: 9.5, end: 9.8 }), 8.5, 10],
    ["a segment of no length plays 10 ms", (p: AudioPlayer) => p.playSegment(5, 5), 5, 5.01],
  ])("%s", async (_n, play, from, to) => {
    const { m, p } = make();
    const done = play(p);
    expect(m.currentTime).toBeCloseTo(from, 5);
    await Promise.resolve();
    tick(to - 0.005, m);
    expect(m.paused).toBe(false);
    tick(to, m);
    await done;
    expect(m.paused).toBe(true);
  });

  it("a seek away from the range's start ends it; one to the start does not", async () => {
    const { m, p } = make();
    let ended = false;
    const done = p.playRange(2, 4).then(() => (ended = true));
    m.currentTime = 2.005;
    m.dispatchEvent(new Event("seeking"));
    await Promise.resolve();
    expect(ended).toBe(false);
    m.currentTime = 7;
    m.dispatchEvent(new Event("seeking"));
    await done;
    expect(ended).toBe(true);
  });

  it("a media error fails the range with its message", async () => {
    const { m, p } = make();
    const done = p.playRange(0, 1);
    m.error = { code: 3, message: "decode" };
    m.dispatchEvent(new Event("error"));
    await expect(done).rejects.toThrow("Failed to play segment: decode");
  });
});

describe("loads", () => {
  it("a newer source supersedes an older load, and a loaded source answers at once", async () => {
    const { p } = make();
    const first = p.setSource("/a.mp3");
    const second = p.setSource("/b.mp3");
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect(p.currentSource()).toBe("/b.mp3");
    expect(p.peaksOf()).toBeNull(); // the decode failed; playback stays possible
    expect(backend.WriteLog).toHaveBeenCalledWith(expect.stringMatching(/^\[audio\] waveform decode failed for \/b\.mp3: /));
    backend.GetAudioData.mockClear();
    expect(await p.setSource("/b.mp3")).toBe(true);
    expect(backend.GetAudioData).not.toHaveBeenCalled();
    p.invalidate("/b.mp3");
    expect(await p.setSource("/b.mp3")).toBe(true);
    expect(backend.GetAudioData).toHaveBeenCalledTimes(1);
  });

  it("a media error fails the load with its code, and a silent element times out", async () => {
    const { m, p } = make();
    m.failNext = true;
    await expect(p.setSource("/bad.mp3")).rejects.toThrow("Failed to load audio: unsupported (Code: 4)");
    expect(p.currentSource()).toBeNull();
    vi.useFakeTimers();
    try {
      m.load = () => {};
      const load = p.setSource("/silent.mp3");
      const caught = load.catch((e: Error) => e.message);
      await vi.advanceTimersByTimeAsync(5000);
      expect(await caught).toBe("Audio loading timed out");
    } finally {
      vi.useRealTimers();
    }
  });
});
