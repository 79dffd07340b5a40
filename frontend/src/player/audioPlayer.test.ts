// The shared player over stand-in media elements: the spans it plays, how a range ends, which
// of several loads may act, the peaks it asks for, and the switch between the two takes.
import { beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({ GetAudioURL: vi.fn(), GetWaveformPeaks: vi.fn(), WriteLog: vi.fn() }));
vi.mock("../bridge/methods", () => ({ App: backend }));

import { AudioPlayer, PEAKS_PER_SECOND } from "./audioPlayer";
import { FakeMedia } from "./fakeMedia";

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
  backend.GetAudioURL.mockReset().mockImplementation(async (p: string) => `/bridge/media/${encodeURIComponent(p)}`);
  backend.GetWaveformPeaks.mockReset().mockImplementation((args: [string, number]) =>
    Object.assign(Promise.resolve({ duration: 360, perSecond: args[1], channels: [[0.5, 1], [0.25, 0.75]] }), { cancel: vi.fn(), callId: "c" }),
  );
  backend.WriteLog.mockReset().mockResolvedValue(null);
});

// A player over two stand-in elements; `m` is the first, which a song just opened goes to.
const make = () => {
  const made: FakeMedia[] = [];
  const p = new AudioPlayer(() => {
    const f = new FakeMedia(10);
    f.duration = 10;
    made.push(f);
    return f as unknown as HTMLAudioElement;
  });
  return { m: made[0], other: made[1], p };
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
    expect(p.media.src).toBe("/bridge/media/%2Fb.mp3");
    backend.GetAudioURL.mockClear();
    expect(await p.setSource("/b.mp3")).toBe(true);
    expect(backend.GetAudioURL).not.toHaveBeenCalled();
    p.invalidate("/b.mp3");
    expect(await p.setSource("/b.mp3")).toBe(true);
    expect(backend.GetAudioURL).toHaveBeenCalledTimes(1);
  });

  it("a load overtaken while its element loads leaves the newer source in place", async () => {
    const { m, p } = make();
    m.loadMs = 50;
    const slow = p.setSource("/a.mp3");
    await new Promise((r) => setTimeout(r, 0));
    expect(m.src).not.toBe("");
    const quick = p.setSource("/b.mp3");
    expect(await quick).toBe(true);
    expect(await slow).toBe(false);
    expect(p.currentSource()).toBe("/b.mp3");
    expect(p.media.src).toBe("/bridge/media/%2Fb.mp3");
  });

  it("asks the backend for the peaks once per load, and a failed read leaves playback working", async () => {
    const { p } = make();
    await p.setSource("/a.mp3");
    expect(backend.GetWaveformPeaks).toHaveBeenCalledWith(["/a.mp3", PEAKS_PER_SECOND]);
    expect(await p.peaksFor("/a.mp3")).toEqual({ duration: 360, channels: [[0.5, 1], [0.25, 0.75]] });
    expect(await p.peaksFor("/elsewhere.mp3")).toBeNull();
    await p.setSource("/a.mp3");
    expect(backend.GetWaveformPeaks).toHaveBeenCalledTimes(1);

    backend.GetWaveformPeaks.mockImplementation(() =>
      Object.assign(Promise.reject(new Error("cannot decode")), { cancel: vi.fn(), callId: "c" }),
    );
    expect(await p.setSource("/bad.mp3")).toBe(true);
    expect(await p.peaksFor("/bad.mp3")).toBeNull();
    expect(backend.WriteLog).toHaveBeenCalledWith("[audio] waveform decode failed for /bad.mp3: cannot decode");
  });

  it("a song closed while its peaks are read cancels the read", async () => {
    const { p } = make();
    const cancel = vi.fn();
    backend.GetWaveformPeaks.mockImplementation(() => Object.assign(new Promise(() => {}), { cancel, callId: "c" }));
    await p.setSource("/a.mp3");
    p.release();
    expect(cancel).toHaveBeenCalled();
    expect(backend.WriteLog).not.toHaveBeenCalled();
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

describe("two takes", () => {
  it("switching takes keeps the position and the playing state, without loading again", async () => {
    const { m, other, p } = make();
    await p.setSource("/song.mp3");
    await p.play();
    m.currentTime = 4.2;
    // The edited take loads beside the song, which plays on meanwhile.
    const loading = p.setSource("/edited.mp3");
    expect(m.paused).toBe(false);
    expect(await loading).toBe(true);
    expect(p.media).toBe(other);
    expect(other.currentTime).toBeCloseTo(4.2);
    expect([other.paused, other.muted]).toEqual([false, false]);
    // The song now shadows the edited take, muted.
    expect([m.paused, m.muted]).toEqual([false, true]);

    p.pause();
    expect(m.paused).toBe(true);
    other.currentTime = 7.5;
    other.dispatchEvent(new Event("seeking"));
    expect(m.currentTime).toBeCloseTo(7.5);
    backend.GetAudioURL.mockClear();
    expect(await p.setSource("/song.mp3")).toBe(true);
    expect(p.media).toBe(m);
    expect([m.currentTime, m.paused, m.muted, other.muted]).toEqual([7.5, true, false, true]);
    expect(backend.GetAudioURL).not.toHaveBeenCalled();
    expect([m.loads, other.loads]).toEqual([1, 1]);
  });

  it("the shadow plays, pauses and comes back when it drifts, with the take heard", async () => {
    const { m, other, p } = make();
    await p.setSource("/edited.mp3");
    await p.setSource("/song.mp3");
    expect(p.media).toBe(other);
    await p.play();
    expect([m.paused, m.muted]).toEqual([false, true]);
    other.currentTime = 3;
    m.currentTime = 3.1;
    other.dispatchEvent(new Event("timeupdate"));
    expect(m.currentTime).toBe(3.1); // within the drift allowed
    m.currentTime = 2.5;
    other.dispatchEvent(new Event("timeupdate"));
    expect(m.currentTime).toBe(3);
    m.currentTime = 3.04;
    p.pause();
    expect([m.paused, m.currentTime]).toEqual([true, 3.04]); // close enough to switch to
    other.currentTime = 3.5;
    other.dispatchEvent(new Event("timeupdate"));
    expect(m.currentTime).toBe(3.5);
  });

  it("an edited take loaded ahead shadows the song at once; a switch while it loads waits for that load", async () => {
    const { m, other, p } = make();
    await p.setSource("/song.mp3");
    await p.play();
    m.currentTime = 6;
    await p.preload("/edited.mp3");
    expect(p.media).toBe(m);
    expect([other.paused, other.muted, other.currentTime]).toEqual([false, true, 6]);
    backend.GetAudioURL.mockClear();
    expect(await p.setSource("/edited.mp3")).toBe(true);
    expect(backend.GetAudioURL).not.toHaveBeenCalled();
    expect([other.muted, m.muted]).toEqual([false, true]);

    p.invalidate("/edited.mp3");
    await p.setSource("/song.mp3");
    other.loadMs = 30;
    const ahead = p.preload("/edited.mp3");
    await new Promise((r) => setTimeout(r, 0));
    expect(await p.setSource("/edited.mp3")).toBe(true);
    await ahead;
    expect(p.media).toBe(other);
    expect(other.loads).toBe(2);
  });

  it("a new output written to the same path loads again in its own element", async () => {
    const { m, other, p } = make();
    await p.setSource("/song.mp3");
    await p.setSource("/edited.mp3");
    p.invalidate("/edited.mp3");
    await p.setSource("/song.mp3");
    await p.setSource("/edited.mp3");
    expect([m.loads, other.loads]).toEqual([1, 2]);
  });
});
