// The editor's one audio player. It holds two media elements, one per take of the open song (the
// original and the edited output), each fed by address with range requests, so that switching
// takes is a seek on an element already loaded rather than a new load; the waveform peaks of
// each take, read by the backend; and counters that let only the newest load or range act.
import { App } from "../bridge/methods";
import { logLine } from "../lib/log";

export const LOAD_TIMEOUT_MS = 5000;

// Peaks per second of audio asked of the backend. The panel zooms up to 200 px a second with
// bars 2 px wide and 1 px apart, about 67 bars a second: 100 give each bar at the deepest zoom
// its own peak, and a 6-minute song 36 000 a channel, a few hundred kB of answer.
export const PEAKS_PER_SECOND = 100;

export interface Peaks {
  channels: number[][];
  duration: number;
}

type Range = { cancel: () => void };

interface Slot {
  media: HTMLAudioElement;
  path: string | null;
  loaded: boolean;
  // The load that last gave this element its source: an older load finding a newer one here
  // leaves the element alone.
  load: number;
  peaks: Promise<Peaks | null> | null;
  // Ends the backend's work on peaks nobody will draw.
  cancelPeaks: () => void;
}

const errorText = (e: MediaError | null) => e?.message || "Unknown error";
const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export class AudioPlayer {
  private readonly slots: [Slot, Slot];
  private active: Slot;
  private requests = 0;
  private pending: { path: string; promise: Promise<boolean> } | null = null;
  private range: Range | null = null;

  constructor(make: () => HTMLAudioElement = () => new Audio()) {
    const slot = (): Slot => {
      const media = make();
      media.preload = "auto";
      return { media, path: null, loaded: false, load: 0, peaks: null, cancelPeaks: () => {} };
    };
    this.slots = [slot(), slot()];
    this.active = this.slots[0];
  }

  // The element of the take being heard; the other one waits, paused, where it was left.
  get media(): HTMLAudioElement {
    return this.active.media;
  }
  elements = (): readonly HTMLAudioElement[] => this.slots.map((s) => s.media);
  currentSource = () => this.active.path;
  isLoaded = () => this.active.loaded && this.active.path !== null;

  // The peaks of a source this player holds, once the backend has read them; null when it could
  // not (playback still works) or the source is not held.
  peaksFor(path: string): Promise<Peaks | null> {
    return this.slotOf(path)?.peaks ?? Promise.resolve(null);
  }

  private slotOf(path: string): Slot | undefined {
    return this.slots.find((s) => s.path === path);
  }

  // Loaded and not failed since; a seek into what is not buffered yet still counts.
  private usable(s: Slot): boolean {
    return s.loaded && !s.media.error && s.media.readyState >= HTMLMediaElement.HAVE_METADATA;
  }

  setSource(path: string): Promise<boolean> {
    if (path !== this.active.path) this.endRange();
    const held = this.slotOf(path);
    if (held && this.usable(held)) {
      if (this.pending && this.pending.path !== path) {
        this.requests += 1; // the other load is abandoned
        this.pending = null;
      }
      this.activate(held);
      return Promise.resolve(true);
    }
    if (this.pending?.path === path) return this.pending.promise;
    const promise = this.load(path);
    const entry = { path, promise };
    this.pending = entry;
    const clear = () => {
      if (this.pending === entry) this.pending = null;
    };
    promise.then(clear, clear);
    return promise;
  }

  // The element a new source goes to: the one that had it, else the one not heard, unless
  // the heard one is empty (a song just opened).
  private slotFor(path: string): Slot {
    const held = this.slotOf(path);
    if (held) return held;
    if (this.active.path === null) return this.active;
    return this.slots[0] === this.active ? this.slots[1] : this.slots[0];
  }

  private async load(path: string): Promise<boolean> {
    const mine = ++this.requests;
    const current = () => mine === this.requests;
    let slot: Slot | null = null;
    try {
      const address = await App.GetAudioURL(path);
      if (!current()) return false;
      slot = this.slotFor(path);
      if (slot === this.active) this.stopMedia();
      forget(slot);
      slot.path = path;
      slot.load = mine;
      const peaks = readPeaks(path);
      slot.peaks = peaks.promise;
      slot.cancelPeaks = peaks.cancel;
      await loadMedia(slot.media, address);
      if (slot.load !== mine) return false;
      // Loaded even when superseded: a later switch to it finds it ready.
      slot.loaded = true;
      if (!current()) return false;
      this.activate(slot);
      return true;
    } catch (err) {
      if (!current()) return false;
      if (slot && slot.load === mine) forget(slot);
      throw err;
    }
  }

  // The other take takes over at the same position, playing if the one heard was playing.
  private activate(next: Slot): void {
    const prev = this.active;
    if (next === prev) return;
    this.endRange();
    const carry = prev.path !== null && prev.loaded;
    const at = prev.media.currentTime;
    const playing = carry && !prev.media.paused && !prev.media.ended;
    this.active = next;
    prev.media.pause();
    if (carry) {
      const d = next.media.duration;
      try {
        next.media.currentTime = Number.isFinite(d) ? Math.min(at, d) : at;
      } catch {
        // no metadata yet: it starts from the beginning
      }
    }
    if (playing) next.media.play().catch((err: unknown) => logLine(`[audio] switch could not play on: ${message(err)}`));
  }

  invalidate(path: string): void {
    const s = this.slotOf(path);
    if (s) forget(s);
    if (this.pending?.path === path) {
      this.requests += 1;
      this.pending = null;
    }
  }

  async waitUntilReady(): Promise<boolean> {
    while (this.pending) await this.pending.promise.catch(() => false);
    return this.isLoaded();
  }

  private endRange(): void {
    const r = this.range;
    this.range = null;
    r?.cancel();
  }

  private stopMedia(): void {
    this.media.pause();
    try {
      this.media.currentTime = 0;
    } catch {
      // no source yet
    }
  }

  // Plays from where the element is: a pause keeps the position, and an element that played
  // to its end starts again from the beginning by itself.
  play(): Promise<void> {
    this.endRange();
    return this.media.play();
  }
  pause(): void {
    this.endRange();
    this.media.pause();
  }
  stop(): void {
    this.endRange();
    this.stopMedia();
  }
  seek(t: number): void {
    this.endRange();
    this.media.currentTime = t;
  }
  // Both takes, so that a switch keeps the level; a range playing goes on.
  setVolume(v: number): void {
    const level = Math.min(1, Math.max(0, v));
    for (const s of this.slots) s.media.volume = level;
  }

  // Plays a to b and settles when the range ends, however it ends.
  playRange(a: number, b: number): Promise<void> {
    this.endRange();
    const m = this.media;
    const duration = Number.isFinite(m.duration) ? m.duration : Infinity;
    const start = Math.max(0, a);
    const stopAt = Math.min(duration, b);
    return new Promise<void>((resolve, reject) => {
      let frame = 0;
      let finished = false;
      const finish = (err?: Error) => {
        if (finished) return;
        finished = true;
        cancelAnimationFrame(frame);
        m.removeEventListener("pause", onStop);
        m.removeEventListener("ended", onStop);
        m.removeEventListener("seeking", onSeek);
        m.removeEventListener("error", onError);
        if (this.range === range) this.range = null;
        if (err) reject(err);
        else resolve();
      };
      const onStop = () => finish();
      const onSeek = () => {
        if (Math.abs(m.currentTime - start) > 0.01) finish();
      };
      const onError = () => finish(new Error(`Failed to play segment: ${errorText(m.error)}`));
      const tick = () => {
        if (m.currentTime >= stopAt) {
          m.pause();
          finish();
          return;
        }
        frame = requestAnimationFrame(tick);
      };
      const range: Range = { cancel: () => finish() };
      this.range = range;
      m.currentTime = start;
      m.addEventListener("seeking", onSeek);
      m.addEventListener("pause", onStop);
      m.addEventListener("ended", onStop);
      m.addEventListener("error", onError);
      m.play().then(
        () => {
          if (!finished) frame = requestAnimationFrame(tick);
        },
        (err: unknown) => finish(err instanceof Error ? err : new Error(String(err))),
      );
    });
  }

  playWord(w: { start: number; end: number }): Promise<void> {
    const d = Number.isFinite(this.media.duration) ? this.media.duration : Infinity;
    return this.playRange(Math.max(0, w.start - 1), Math.min(d, w.end + 1));
  }

  playSegment(a: number, b: number): Promise<void> {
    return this.playRange(Math.max(0, a), Math.max(a + 0.01, b));
  }

  release(): void {
    this.requests += 1;
    this.pending = null;
    this.stop();
    for (const s of this.slots) {
      s.media.pause();
      forget(s);
      s.media.removeAttribute("src");
      s.media.load();
    }
  }
}

function forget(s: Slot): void {
  s.cancelPeaks();
  s.cancelPeaks = () => {};
  s.path = null;
  s.loaded = false;
  s.peaks = null;
}

function loadMedia(m: HTMLAudioElement, address: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = () => {
      clearTimeout(timer);
      m.removeEventListener("canplay", ok);
      m.removeEventListener("error", bad);
    };
    const ok = () => {
      done();
      resolve();
    };
    const bad = () => {
      done();
      reject(new Error(`Failed to load audio: ${errorText(m.error)} (Code: ${m.error?.code ?? 0})`));
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error("Audio loading timed out"));
    }, LOAD_TIMEOUT_MS);
    m.addEventListener("canplay", ok);
    m.addEventListener("error", bad);
    // The same address again (an output written anew) must load again: load() makes it.
    m.src = address;
    m.load();
  });
}

// The backend reads the peaks from its own decode of the song, so the page never holds or
// decodes the whole file.
function readPeaks(path: string): { promise: Promise<Peaks | null>; cancel: () => void } {
  const call = App.GetWaveformPeaks([path, PEAKS_PER_SECOND]);
  let cancelled = false;
  const promise = call.then(
    (r) => {
      const channels = r && Array.isArray(r.channels) ? r.channels.filter((c) => Array.isArray(c) && c.length > 0) : [];
      if (channels.length === 0 || !(r.duration > 0)) {
        logLine(`[audio] waveform decode failed for ${path}: no peaks in the answer`);
        return null;
      }
      return { channels, duration: r.duration };
    },
    (err: unknown) => {
      if (!cancelled) logLine(`[audio] waveform decode failed for ${path}: ${message(err)}`);
      return null;
    },
  );
  return {
    promise,
    cancel: () => {
      cancelled = true;
      call.cancel();
    },
  };
}

let shared: AudioPlayer | null = null;
export function player(): AudioPlayer {
  if (!shared) shared = new AudioPlayer();
  return shared;
}
