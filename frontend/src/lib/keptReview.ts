// A song's review as it is kept on disk between sessions: the document handed to the backend,
// read back defensively (a file from an older build, or edited by hand, must not break the
// editor), and the saver that writes it at most a second after each change.
import type { FlaggedRange, ReviewedWord, SelectionEntry } from "./aiReview";
import type { ManualRegion } from "./render";

export const KEPT_VERSION = 1;
// A change is on disk at most this long after it was made.
export const KEPT_SAVE_DELAY_MS = 1000;

export type KeptAiStatus = "idle" | "completed" | "failed";

export interface KeptReview {
  version: number;
  transcript: { text: string; words: ReviewedWord[] };
  aiStatus: KeptAiStatus;
  aiError: string;
  aiRanges: FlaggedRange[];
  selection: SelectionEntry[];
  dismissed: string[];
  regions: ManualRegion[];
  defaultRegionEffect: string;
  effectForAll: string | null;
  sound: { id: string; volume: number };
  excludeAlcohol: boolean;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const str = (v: unknown): v is string => typeof v === "string";

function word(raw: unknown): ReviewedWord | null {
  if (!isObj(raw) || !str(raw.word) || !num(raw.start) || !num(raw.end)) return null;
  const w: ReviewedWord = { word: raw.word, start: raw.start, end: raw.end, confidence: num(raw.confidence) ? raw.confidence : 0 };
  if (typeof raw.needsReview === "boolean") w.needsReview = raw.needsReview;
  if (str(raw.reviewReason) && raw.reviewReason) w.reviewReason = raw.reviewReason;
  if (str(raw.aiReason) && raw.aiReason) w.aiReason = raw.aiReason;
  return w;
}

function entry(raw: unknown): SelectionEntry | null {
  const w = word(raw);
  if (!w || !isObj(raw) || !str(raw.action) || !raw.action) return null;
  return { ...w, action: raw.action, selectionSource: raw.selectionSource === "ai" ? "ai" : "manual" };
}

function region(raw: unknown): ManualRegion | null {
  if (!isObj(raw) || !str(raw.id) || !num(raw.start) || !num(raw.end) || raw.end <= raw.start) return null;
  const r: ManualRegion = { id: raw.id, start: raw.start, end: raw.end, source: "manual", createdAt: num(raw.createdAt) ? raw.createdAt : 0 };
  if (str(raw.effect) && raw.effect) r.effect = raw.effect;
  return r;
}

function range(raw: unknown, words: number): FlaggedRange | null {
  if (!isObj(raw) || !Number.isInteger(raw.startIndex) || !Number.isInteger(raw.endIndex) || !str(raw.reason)) return null;
  const r = { startIndex: raw.startIndex as number, endIndex: raw.endIndex as number, reason: raw.reason };
  return r.startIndex >= 0 && r.startIndex <= r.endIndex && r.endIndex < words ? r : null;
}

const every = <T,>(raw: unknown, read: (x: unknown) => T | null): T[] | null => {
  if (!Array.isArray(raw)) return null;
  const out: T[] = [];
  for (const x of raw) {
    const v = read(x);
    if (v === null) return null;
    out.push(v);
  }
  return out;
};

// The review a kept document holds, or null when it is not one this editor wrote: a review is
// restored whole or not at all, never half.
export function readKeptReview(raw: unknown): KeptReview | null {
  if (!isObj(raw) || raw.version !== KEPT_VERSION || !isObj(raw.transcript)) return null;
  const words = every(raw.transcript.words, word);
  if (!words || words.length === 0) return null;
  const selection = every(raw.selection, entry);
  const regions = every(raw.regions, region);
  const aiRanges = every(raw.aiRanges ?? [], (x) => range(x, words.length));
  const dismissed = every(raw.dismissed ?? [], (x) => (str(x) ? x : null));
  if (!selection || !regions || !aiRanges || !dismissed) return null;
  const sound = isObj(raw.sound) ? raw.sound : {};
  const status = raw.aiStatus === "completed" || raw.aiStatus === "failed" ? raw.aiStatus : "idle";
  return {
    version: KEPT_VERSION,
    transcript: { text: str(raw.transcript.text) ? raw.transcript.text : words.map((w) => w.word).join(" "), words },
    aiStatus: status,
    aiError: status === "failed" && str(raw.aiError) ? raw.aiError : "",
    aiRanges: status === "completed" ? aiRanges : [],
    selection,
    dismissed,
    regions,
    defaultRegionEffect: str(raw.defaultRegionEffect) && raw.defaultRegionEffect ? raw.defaultRegionEffect : "mute",
    effectForAll: str(raw.effectForAll) && raw.effectForAll ? raw.effectForAll : null,
    sound: { id: str(sound.id) ? sound.id : "", volume: num(sound.volume) ? Math.min(1, Math.max(0, sound.volume)) : 1 },
    excludeAlcohol: raw.excludeAlcohol === true,
  };
}

// What is kept of the open song's edit state; null while there is no transcript to keep.
export interface KeptSource {
  transcript: { text: string; words: ReviewedWord[] } | null;
  aiStatus: string;
  aiError: string;
  aiRanges: FlaggedRange[];
  selection: SelectionEntry[];
  dismissed: ReadonlySet<string>;
  regions: ManualRegion[];
  defaultRegionEffect: string;
  effectForAll: string | null;
}

export function keptDocument(e: KeptSource, sound: { id: string; volume: number }, excludeAlcohol: boolean): KeptReview | null {
  if (!e.transcript || e.transcript.words.length === 0) return null;
  // A review still under way is kept as not run: it can be run again after a restore.
  const aiStatus: KeptAiStatus = e.aiStatus === "completed" || e.aiStatus === "failed" ? e.aiStatus : "idle";
  return {
    version: KEPT_VERSION,
    transcript: { text: e.transcript.text, words: e.transcript.words },
    aiStatus,
    aiError: aiStatus === "failed" ? e.aiError : "",
    aiRanges: aiStatus === "completed" ? e.aiRanges : [],
    selection: e.selection,
    dismissed: [...e.dismissed],
    regions: e.regions,
    defaultRegionEffect: e.defaultRegionEffect,
    effectForAll: e.effectForAll,
    sound: { id: sound.id, volume: sound.volume },
    excludeAlcohol,
  };
}

// "Restored your edits from 18 Dec 2026, 07:03": the day and time the review was last saved.
export function restoredText(savedAt: number, locale?: string): string {
  const when = new Date(savedAt).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
  return `Restored your edits from ${when}`;
}

export interface SaverTimers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}
const realTimers: SaverTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Writes the latest document at most `delay` after the first change not yet written, one
// write at a time, so the last state always wins: a change during a write is written after it.
// A failed write is retried with the next change.
export class KeptSaver<D> {
  private pending: { key: string; doc: () => D } | null = null;
  private timer: unknown = null;
  private writing: Promise<void> | null = null;

  constructor(
    private readonly write: (key: string, doc: D) => Promise<void>,
    private readonly onError: (err: unknown) => void = () => {},
    private readonly delay = KEPT_SAVE_DELAY_MS,
    private readonly timers: SaverTimers = realTimers,
  ) {}

  // The document is read when it is written, not now: a burst of changes costs one snapshot.
  schedule(key: string, doc: () => D): void {
    this.pending = { key, doc };
    if (this.timer === null) this.timer = this.timers.set(() => void this.flush(), this.delay);
  }

  get dirty(): boolean {
    return this.pending !== null;
  }

  // Writes what is pending now (leaving the song, closing the window) and waits for it.
  async flush(): Promise<void> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    while (this.writing) await this.writing;
    const next = this.pending;
    if (!next) return;
    this.pending = null;
    const run = (async () => {
      try {
        await this.write(next.key, next.doc());
      } catch (err) {
        this.onError(err);
      }
    })();
    this.writing = run;
    try {
      await run;
    } finally {
      this.writing = null;
    }
  }

  // The song was forgotten or left without its edits: nothing pending is written.
  cancel(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.pending = null;
  }
}
