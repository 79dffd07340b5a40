// The editor's one audio player. It holds two media elements, one per take of the open song (the
// original and the edited output), each fed by address with range requests. The take not heard
// shadows the one heard, muted: it plays, pauses and seeks with it, so switching takes swaps
// which one is muted instead of loading or even seeking (a seek into a new place of a song
// waits for its bytes and its decoder, a few hundred milliseconds). Also the waveform peaks of
// each take, read by the backend, and counters that let only the newest load or range act.
import { App } from "../bridge/methods";
import { logLine } from "../lib/log";

export const LOAD_TIMEOUT_MS = 5000;
// How far the shadow may drift from the take heard before it is moved back (each move is a
// seek, so not at every small difference), and how far off a switch may find it.
export const SHADOW_DRIFT_S = 0.15;
export const SWITCH_DRIFT_S = 0.05;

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
  // The element's load under way, which a request for the same source waits for.
  filling: Promise<void> | null;
  // Ends the backend's work on peaks nobody will draw.
  cancelPeaks: () => void;
}

const errorText = (e: MediaError | null) => e?.message || "Unknown error";
const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export class AudioPlayer {
  private readonly slots: [Slot, Slot];
  private active: Slot;
  private requests = 0;
  private fills = 0;
  private pending: { path: string; promise: Promise<boolean> } | null = null;
  private range: Range | null = null;

  constructor(make: () => HTMLAudioElement = () => new Audio()) {
    const slot = (): Slot => {
      const media = make();
      media.preload = "auto";
      return { media, path: null, loaded: false, load: 0, peaks: null, filling: null, cancelPeaks: () => {} };
    };
    this.slots = [slot(), slot()];
    this.active = this.slots[0];
    this.slots[1].media.muted = true;
    for (const s of this.slots)
      for (const type of ["play", "pause", "seeking", "timeupdate"])
        s.media.addEventListener(type, () => {
          if (s === this.active) this.follow(type === "seeking");
        });
  }

  // The take not heard, when it holds a source of its own to shadow the heard one with.
  private shadow(): Slot | null {
    const other = this.other();
    return this.active.loaded && other.loaded && other.path !== null && !other.media.error ? other : null;
  }

  // Keeps the shadow where the take heard is, playing or paused as it is.
  private follow(seek: boolean): void {
    const o = this.shadow();
    if (!o) return;
    const a = this.active.media;
    const m = o.media;
    // Paused, it goes close enough for a switch to find it there without a seek of its own.
    const off = Math.abs(m.currentTime - a.currentTime);
    if (seek || off > (a.paused ? SWITCH_DRIFT_S : SHADOW_DRIFT_S)) moveTo(m, a.currentTime);
    if (a.paused && !m.paused) m.pause();
    else if (!a.paused && m.paused) m.play().catch(() => {}); // muted: nothing to hear if it fails
  }

  // The element of the take being heard; the other one shadows it, muted.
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
    return this.active.path === null ? this.active : this.other();
  }

  private other(): Slot {
    return this.slots[0] === this.active ? this.slots[1] : this.slots[0];
  }

  private async load(path: string): Promise<boolean> {
    const mine = ++this.requests;
    const current = () => mine === this.requests;
    try {
      const address = await App.GetAudioURL(path);
      if (!current()) return false;
      // Loaded ahead and still on its way: the same load serves.
      const held = this.slotOf(path);
      if (held?.filling && !held.loaded) {
        const fill = held.load;
        await held.filling.catch(() => {});
        if (!current()) return false;
        if (held.load === fill && held.loaded) {
          this.activate(held);
          return true;
        }
      }
      const slot = this.slotFor(path);
      if (slot === this.active) this.stopMedia();
      // Loaded even when superseded: a later switch to it finds it ready.
      if (!(await this.fill(slot, path, address)) || !current()) return false;
      this.activate(slot);
      return true;
    } catch (err) {
      if (!current()) return false;
      throw err;
    }
  }

  // Gives the element its source and the backend's peaks of it; false when a newer source
  // took the element meanwhile.
  private async fill(slot: Slot, path: string, address: string): Promise<boolean> {
    forget(slot);
    const fill = ++this.fills;
    slot.path = path;
    slot.load = fill;
    const peaks = readPeaks(path);
    slot.peaks = peaks.promise;
    slot.cancelPeaks = peaks.cancel;
    const filling = loadMedia(slot.media, address);
    slot.filling = filling;
    try {
      await filling;
    } catch (err) {
      if (slot.load === fill) forget(slot);
      throw err;
    } finally {
      if (slot.filling === filling) slot.filling = null;
    }
    if (slot.load !== fill) return false;
    slot.loaded = true;
    return true;
  }

  // Loads the other take of the open song into the element not heard, without switching, so
  // that the first switch to it finds it loaded and already shadowing.
  async preload(path: string): Promise<void> {
    if (this.slotOf(path) || this.active.path === null || this.pending?.path === path) return;
    try {
      const address = await App.GetAudioURL(path);
      if (this.slotOf(path) || this.active.path === null) return;
      if (await this.fill(this.other(), path, address)) this.follow(true);
    } catch (err) {
      logLine(`[audio] could not load ${path} ahead: ${message(err)}`);
    }
  }

  // The other take takes over at the same position, playing if the one heard was playing. A
  // shadow already there is only unmuted.
  private activate(next: Slot): void {
    const prev = this.active;
    if (next === prev) return;
    this.endRange();
    const carry = prev.path !== null && prev.loaded;
    const at = prev.media.currentTime;
    const playing = carry && !prev.media.paused && !prev.media.ended;
    this.active = next;
    next.media.muted = false;
    prev.media.muted = true;
    if (carry && Math.abs(next.media.currentTime - at) > SWITCH_DRIFT_S) moveTo(next.media, at);
    if (playing && next.media.paused)
      next.media.play().catch((err: unknown) => logLine(`[audio] switch could not play on: ${message(err)}`));
    else if (!playing && !next.media.paused) next.media.pause();
    if (!playing) prev.media.pause();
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
      let timer: ReturnType<typeof setTimeout> | undefined;
      let finished = false;
      const finish = (err?: Error) => {
        if (finished) return;
        finished = true;
        cancelAnimationFrame(frame);
        clearTimeout(timer);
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
        if (finished) return;
        if (m.currentTime >= stopAt) {
          m.pause();
          finish();
          return;
        }
        cancelAnimationFrame(frame);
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
          if (finished) return;
          frame = requestAnimationFrame(tick);
          // Frames come late on a busy machine; a timer at the expected end keeps the stop close.
          timer = setTimeout(tick, Math.max(0, ((stopAt - m.currentTime) * 1000) / (m.playbackRate || 1)));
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

function moveTo(m: HTMLAudioElement, t: number): void {
  const d = m.duration;
  try {
    m.currentTime = Number.isFinite(d) ? Math.min(t, d) : t;
  } catch {
    // no metadata yet: it starts from the beginning
  }
}

function forget(s: Slot): void {
  s.filling = null;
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
