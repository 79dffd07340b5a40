// The editor's one audio player: a media element that preloads its source, the waveform peaks
// of that source, and counters that let only the newest load or range act.
import { App } from "../bridge/methods";
import { logLine } from "../lib/log";

export const LOAD_TIMEOUT_MS = 5000;
export const PEAK_RATE = 8000;

export interface Peaks {
  channels: Float32Array[];
  duration: number;
}

type Range = { cancel: () => void };

const errorText = (e: MediaError | null) => e?.message || "Unknown error";

export class AudioPlayer {
  readonly media: HTMLAudioElement;
  private source: string | null = null;
  private loaded = false;
  private peaks: Peaks | null = null;
  private requests = 0;
  private pending: { path: string; promise: Promise<boolean> } | null = null;
  private range: Range | null = null;

  constructor(media: HTMLAudioElement = new Audio()) {
    this.media = media;
    this.media.preload = "auto";
  }

  currentSource = () => this.source;
  peaksOf = () => this.peaks;
  isLoaded = () => this.loaded && this.source !== null;

  private ready(): boolean {
    return this.loaded && this.media.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA && !this.media.error;
  }

  setSource(path: string): Promise<boolean> {
    if (path !== this.source) this.endRange();
    if (path === this.source && this.ready()) {
      if (this.pending && this.pending.path !== path) {
        this.requests += 1; // the other load is abandoned
        this.pending = null;
      }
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

  private async load(path: string): Promise<boolean> {
    const mine = ++this.requests;
    const current = () => mine === this.requests;
    try {
      const address = await App.GetAudioData(path);
      if (!current()) return false;
      this.stopMedia();
      this.source = path;
      this.loaded = false;
      this.peaks = null;
      await this.loadMedia(address);
      if (!current()) return false;
      this.peaks = await decodePeaks(address).catch((err: unknown) => {
        logLine(`[audio] waveform decode failed for ${path}: ${err instanceof Error ? err.message : String(err)}`);
        return null;
      });
      if (!current()) return false;
      this.loaded = true;
      return true;
    } catch (err) {
      if (!current()) return false;
      this.source = null;
      this.loaded = false;
      throw err;
    }
  }

  private loadMedia(address: string): Promise<void> {
    const m = this.media;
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
      m.src = address;
      m.load();
    });
  }

  invalidate(path: string): void {
    if (this.source === path) {
      this.source = null;
      this.loaded = false;
      this.peaks = null;
    }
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
  setVolume(v: number): void {
    this.endRange();
    this.media.volume = Math.min(1, Math.max(0, v));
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
    this.source = null;
    this.loaded = false;
    this.peaks = null;
    this.media.removeAttribute("src");
    this.media.load();
  }
}

// The first two channels at 8 kHz: enough to draw bars, small enough to keep.
async function decodePeaks(address: string): Promise<Peaks> {
  const bytes = await (await fetch(address)).arrayBuffer();
  const ctx = new OfflineAudioContext(1, 1, PEAK_RATE);
  const buffer = await ctx.decodeAudioData(bytes);
  const channels: Float32Array[] = [];
  for (let c = 0; c < Math.min(2, buffer.numberOfChannels); c++) channels.push(buffer.getChannelData(c));
  return { channels, duration: buffer.duration };
}

let shared: AudioPlayer | null = null;
export function player(): AudioPlayer {
  if (!shared) shared = new AudioPlayer();
  return shared;
}
