// The batch screen's rules without React: rows made from the input files, the tool's events
// applied to them (through a retry map during a retry), finalising, the effective effect, and
// the texts each row and option shows.
import type { BatchFlaggedWord, BatchProgress } from "../bridge/types";
import { FREE_POOL_TEXT } from "./render";

export type RowStatus = "pending" | "queued" | "processing" | "done" | "error";

export interface BatchRow {
  index: number;
  file: string;
  status: RowStatus;
  stage?: string;
  current?: number;
  total?: number;
  instrumentalFallback?: { count: number; reason: string };
  output?: string;
  wordsMuted?: number;
  flaggedWords?: BatchFlaggedWord[];
  durationSec?: number;
  aiStatus?: string;
  aiError?: string;
  error?: string;
  backendCode?: string;
  expanded?: boolean;
}

// Row index → row.
export type Rows = Record<number, BatchRow>;
// Position in a retry run → the row index it stands for.
export type RetryMap = Record<number, number>;

export interface BatchSummary {
  succeeded: number;
  failed: number;
  totalWordsMuted: number;
}

export type Availability =
  | "checking"
  | "available"
  | "disabled"
  | "not-eligible"
  | "free-pool-empty"
  | "cap-reached"
  | "insufficient-credits"
  | "unavailable";

export const MAX_CONCURRENCY = 3;

export const AUDIO_EXTENSIONS = [".mp3", ".wav", ".opus", ".flac", ".ogg", ".m4a", ".aac", ".wma"];
export const acceptsAudio = (path: string) => AUDIO_EXTENSIONS.some((e) => path.toLowerCase().endsWith(e));

// By code point, which is the byte order of the paths' UTF-8: the tool numbers its files in
// that order, and UTF-16 order differs from it above the surrogates.
export function compareCodePoints(a: string, b: string): number {
  const ia = a[Symbol.iterator]();
  const ib = b[Symbol.iterator]();
  for (;;) {
    const x = ia.next();
    const y = ib.next();
    if (x.done || y.done) return x.done && y.done ? 0 : x.done ? -1 : 1;
    const d = x.value.codePointAt(0)! - y.value.codePointAt(0)!;
    if (d !== 0) return d;
  }
}

// One pending row per distinct path, numbered from 1 in the tool's order.
export function rowsForFiles(files: readonly string[]): Rows {
  const rows: Rows = {};
  [...new Set(files)].sort(compareCodePoints).forEach((file, i) => {
    rows[i + 1] = { index: i + 1, file, status: "pending" };
  });
  return rows;
}

export const rowList = (rows: Rows): BatchRow[] => Object.values(rows).sort((a, b) => a.index - b.index);

const DAILY =
  /DAILY_SONG_LIMIT|daily[\s\S]{0,30}?(song|limit)|(song|limit)[\s\S]{0,30}?(daily|today)/i;
export const mentionsDailyLimit = (text: string) => DAILY.test(text);

export const DAILY_NOTICE = "Daily song limit reached. Your allowance resets daily. Upgrade for more songs.";

export interface EventOutcome {
  rows: Rows;
  // Set by the events that change these.
  version?: string;
  summary?: BatchSummary;
  dailyNotice?: boolean;
  // A file finished: the billing state is read again, and its source may be deleted.
  doneFile?: string;
  // All files handled: the rows are final and the retry map is done with.
  complete?: boolean;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

// The row an event's index stands for: itself, or during a retry what the map says.
function target(ev: BatchProgress, retry: RetryMap | null): number | undefined {
  const i = num(ev.index);
  if (i === undefined) return undefined;
  return retry ? retry[i] : i;
}

export function applyEvent(rows: Rows, ev: BatchProgress, retry: RetryMap | null): EventOutcome {
  switch (ev.event) {
    case "meta":
      return { rows, version: typeof ev.version === "string" ? ev.version : "" };
    case "batch_complete":
      return {
        rows: finaliseRows(rows, false, retry !== null),
        summary: { succeeded: num(ev.succeeded) ?? 0, failed: num(ev.failed) ?? 0, totalWordsMuted: num(ev.total_words_muted) ?? 0 },
        complete: true,
      };
    case "start":
    case "progress":
    case "instrumental_fallback":
    case "done":
    case "error":
      break;
    default:
      return { rows };
  }
  const index = target(ev, retry);
  if (index === undefined) return { rows };
  const row = rows[index];
  // Only "start" makes a row; the others act on one that exists.
  if (!row && ev.event !== "start") return { rows };
  const put = (r: BatchRow): Rows => ({ ...rows, [index]: r });
  switch (ev.event) {
    case "start":
      return { rows: put({ index, file: typeof ev.file === "string" ? ev.file : "", status: "processing" }) };
    case "progress": {
      const stage = str(ev.stage);
      let current = num(ev.current);
      const total = current === undefined ? undefined : num(ev.total);
      // Within one stage the counter only rises: a render tried again with the system's FFmpeg
      // starts its percent over, which the row does not show as going back.
      if (current !== undefined && stage === row.stage && total === row.total && row.current !== undefined)
        current = Math.max(current, row.current);
      return { rows: put({ ...row, stage, current, total }) };
    }
    case "instrumental_fallback": {
      const count = num(ev.count) ?? 0;
      if (count === 0) return { rows };
      return { rows: put({ ...row, instrumentalFallback: { count, reason: typeof ev.reason === "string" ? ev.reason : "" } }) };
    }
    case "done":
      return {
        rows: put({
          ...row,
          status: "done",
          stage: row.stage === "queued" ? undefined : row.stage,
          output: str(ev.output),
          wordsMuted: num(ev.words_muted),
          flaggedWords: Array.isArray(ev.flagged_words) ? ev.flagged_words : [],
          durationSec: num(ev.duration_sec),
          aiStatus: str(ev.ai_status),
          aiError: str(ev.ai_error),
          expanded: false,
        }),
        doneFile: typeof ev.file === "string" ? ev.file : "",
      };
    default: {
      const joined = [ev.backend_code, ev.backend_error, ev.error].map((t) => (typeof t === "string" ? t : "")).join(" ");
      return {
        rows: put({
          ...row,
          status: "error",
          stage: ev.reason === "timeout" ? undefined : str(ev.stage),
          error: typeof ev.error === "string" ? ev.error : "",
          backendCode: str(ev.backend_code) ?? str(ev.backend_error),
        }),
        dailyNotice: mentionsDailyLimit(joined) || undefined,
      };
    }
  }
}

export const NOT_RUN = "Not run";

// After a run: rows never started stay, as not run (or, in a retry, not retried), so that a
// retry can take them up; after a failure the rows still in work are marked stopped.
export function finaliseRows(rows: Rows, failed: boolean, retryMode: boolean): Rows {
  const out: Rows = {};
  for (const row of Object.values(rows)) {
    if (row.status === "pending") {
      out[row.index] = { ...row, status: "error", error: retryMode ? "Not retried" : NOT_RUN };
    } else if (failed && (row.status === "processing" || row.status === "queued")) {
      out[row.index] = { ...row, status: "error", stage: undefined, error: "Stopped before finishing" };
    } else out[row.index] = row;
  }
  return out;
}

// A row back to waiting for a retry: only its number and file stay.
export const resetForRetry = (row: BatchRow): BatchRow => ({ index: row.index, file: row.file, status: "pending" });

// The retry list in row order, and the map from its positions to the rows.
export function retryPlan(rows: Rows, chosen: readonly number[]): { files: string[]; map: RetryMap } {
  const picked = [...new Set(chosen)]
    .map((i) => rows[i])
    .filter((r): r is BatchRow => !!r && r.file !== "")
    .sort((a, b) => a.index - b.index);
  const map: RetryMap = {};
  picked.forEach((r, i) => (map[i + 1] = r.index));
  return { files: picked.map((r) => r.file), map };
}

export function effectiveEffect(chosen: string, availability: Availability): string {
  return chosen === "instrumental" && availability !== "checking" && availability !== "available" ? "mute" : chosen;
}

export const runAllowed = (effective: string, availability: Availability) => effective !== "instrumental" || availability === "available";

export const EFFECTS: Array<{ value: string; label: string }> = [
  { value: "mute", label: "Mute" },
  { value: "beep", label: "Beep" },
  { value: "white_noise", label: "White Noise" },
  { value: "instrumental", label: "Instrumental" },
  { value: "lowpass", label: "Filter Out" },
  { value: "scratch", label: "Scratch" },
  { value: "reverse", label: "Reverse" },
  { value: "repeat", label: "Repeat" },
];

export function effectOptions(availability: Availability, effective: string) {
  return EFFECTS.filter((e) => e.value !== "instrumental" || availability === "available" || effective === "instrumental").map((e) =>
    e.value === "instrumental" ? { ...e, disabled: availability !== "available" } : e,
  );
}

export const INSTRUMENTAL_HELP =
  "Keeps the music under each edit. Uses additional credits and supports files up to 15 MB with CLI v0.2.20 or newer.";

// The help line under the effect selector; retry asks for the "Retry check" button.
export function effectHelp(effective: string, availability: Availability): { text: string; retry: boolean } | null {
  if (effective === "instrumental" && availability !== "checking") return { text: INSTRUMENTAL_HELP, retry: false };
  switch (availability) {
    case "checking":
      return { text: "Checking Instrumental availability…", retry: false };
    case "not-eligible":
      return { text: "Instrumental is not available for this account right now.", retry: false };
    case "cap-reached":
      return { text: "You’ve reached the monthly Instrumental song limit.", retry: false };
    case "free-pool-empty":
      return { text: FREE_POOL_TEXT, retry: false };
    case "insufficient-credits":
      return { text: "Instrumental requires an available credit balance.", retry: false };
    case "unavailable":
      return { text: "Couldn’t check Instrumental availability.", retry: true };
    default:
      return null;
  }
}

const KNOWN_AVAILABILITY = new Set(["available", "disabled", "not-eligible", "free-pool-empty", "cap-reached", "insufficient-credits"]);
export const asAvailability = (answer: unknown): Availability =>
  typeof answer === "string" && KNOWN_AVAILABILITY.has(answer) ? (answer as Availability) : "unavailable";

const STAGE_NAMES: Record<string, string> = {
  preparing_instrumental: "Preparing instrumental…",
  refreshing_instrumental_upload: "Refreshing instrumental upload…",
};

// The stage line of a row, or null when it shows none.
export function stageLine(row: BatchRow): string | null {
  const stage = row.stage;
  // A finished row shows its result; its last stage ("finishing", "rendering 100 of 100") is past.
  if (!stage || stage === "queued" || row.status === "done") return null;
  const name = STAGE_NAMES[stage] ?? stage;
  return row.current !== undefined && row.total !== undefined ? `${name} ${row.current} of ${row.total}` : name;
}

export function waitingText(row: BatchRow): string | null {
  if (row.status === "pending") return "Waiting to start";
  if (row.status === "queued" || (row.status === "processing" && row.stage === "queued")) return "Waiting for a free transcription slot…";
  return null;
}

const TOO_LONG_CODES = new Set(["SONG_TOO_LONG", "SONG_DURATION_UNAVAILABLE"]);

// What an error row says: its text, an upgrade button after " — ", and the backend code under it.
export function errorView(row: BatchRow): { text: string; upgrade: boolean; code: string | null } {
  const error = row.error ?? "";
  const code = row.backendCode ?? null;
  if (row.stage === "song_too_long" || (code !== null && TOO_LONG_CODES.has(code))) return { text: error, upgrade: false, code: null };
  if (/insufficient/i.test(error) || row.stage === "billing") {
    const daily = code === "DAILY_SONG_LIMIT" || mentionsDailyLimit(error);
    return { text: daily ? "Daily song limit reached" : "Not enough songs", upgrade: true, code };
  }
  return { text: error, upgrade: false, code };
}

const AI_LABELS: Record<string, string> = {
  disabled: "Database review",
  completed: "AI reviewed",
  fallback: "AI fallback · database matches used",
};
export const aiStatusLabel = (status: string | undefined) => (status ? (AI_LABELS[status] ?? null) : null);

// One flagged word's detail: "word", "1.20s–1.80s", then the optional parts.
export function flaggedParts(w: BatchFlaggedWord): { word: string; times: string; extras: string[]; aiReason: string | null } {
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const extras: string[] = [];
  if (n(w.confidence) !== 0) extras.push(`${Math.round(n(w.confidence) * 100)}%`);
  if (typeof w.action === "string" && w.action) extras.push(w.action === "lowpass" ? "Filter Out" : w.action);
  return {
    word: typeof w.word === "string" ? w.word : "",
    times: `${n(w.start).toFixed(2)}s–${n(w.end).toFixed(2)}s`,
    extras,
    aiReason: typeof w.aiReason === "string" && w.aiReason ? w.aiReason : null,
  };
}

// What the edited words of a finished file became, in the words of the effect its detections
// show: "muted" only when they were muted.
export function editedLabel(count: number, actions: readonly (string | undefined)[]): string {
  return actions.length > 0 && actions.some((a) => a !== "mute") ? `${count} edited` : `${count} muted`;
}

// The run's end in words; the tool's own exit status is shown as a number.
export function exitLabel(code: number | null, aborted: boolean): string | null {
  if (code === null) return null;
  if (aborted) return "Aborted";
  if (code === -2) return "Could not start";
  if (code < 0) return "Stopped";
  return `Exit: ${code}`;
}

export const occurrencesLabel = (n: number) => `${n} detected occurrence${n > 1 ? "s" : ""}:`;
export const filesLabel = (n: number) => `${n} ${n === 1 ? "file" : "files"}`;

// Whole seconds since a start, for the elapsed timer.
export const elapsedSeconds = (start: number, now: number) => Math.max(0, Math.floor((now - start) / 1000));

// A version 4 UUID; crypto.randomUUID exists only in secure contexts.
export function randomRunId(rand: (buf: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const b = rand(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
