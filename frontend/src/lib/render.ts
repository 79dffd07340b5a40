// What an export renders and how: the words sent (selection, then manual regions), the method,
// the processing overlay's figures, and the texts about instrumental pieces.
import type { ProcessProgress, Word } from "../bridge/types";

export interface ManualRegion {
  id: string;
  start: number;
  end: number;
  source: "manual";
  createdAt: number;
  effect?: string;
}

// Marks are read from the player's clock: 5.1 − 5 is a hair under 0.1 in floating point.
export const MIN_REGION_SECONDS = 0.1;

// A region from two marks, or null when it is too short or already there.
export function regionFrom(
  regions: readonly ManualRegion[],
  a: number,
  b: number,
  effect: string,
  now: number,
  random: () => number = Math.random,
): ManualRegion | null {
  if (!Number.isFinite(a) || !Number.isFinite(b) || Math.abs(b - a) < MIN_REGION_SECONDS - 1e-9) return null;
  const start = Math.min(a, b);
  const end = Math.max(a, b);
  if (regions.some((r) => Math.abs(r.start - start) <= 0.001 && Math.abs(r.end - end) <= 0.001)) return null;
  return { id: `manual-${now}-${Math.floor(random() * 10000)}`, start, end, source: "manual", createdAt: now, effect };
}

// A region as a render word; regions that cannot be rendered are left out.
export function regionWords(regions: readonly ManualRegion[], defaultEffect: string): Word[] {
  return regions
    .filter((r) => Number.isFinite(r.start) && Number.isFinite(r.end) && r.end > r.start && r.end - r.start >= MIN_REGION_SECONDS - 1e-9)
    .map((r) => ({
      word: `manual-region-${r.createdAt}`,
      start: r.start,
      end: r.end,
      confidence: 1,
      action: r.effect || defaultEffect,
      needsReview: false,
    }));
}

export type RenderMethod = "RenderEditorInstrumental" | "ProcessAudioWithSound" | "ProcessAudio";

export function renderMethod(words: readonly Word[], soundChosen: boolean): RenderMethod {
  if (words.some((w) => w.action === "instrumental")) return "RenderEditorInstrumental";
  if (soundChosen && words.some((w) => w.action === "scratch")) return "ProcessAudioWithSound";
  return "ProcessAudio";
}

// The overlay's bar: a percentage, or null while it pulses.
export function overlayPercent(p: ProcessProgress | null, instrumental: boolean): number | null {
  if (!p || typeof p.fraction !== "number" || !Number.isFinite(p.fraction)) return null;
  const f = Math.min(1, Math.max(0, p.fraction));
  if (p.stage === "rendering") return instrumental ? 65 + 33 * f : 10 + 88 * f;
  if (p.stage === "instrumental_waiting") return 55 * f;
  return null;
}

export function overlayTitle(p: ProcessProgress | null, loading: string): string {
  if (p && (p.stage === "finishing" || (p.stage === "rendering" && typeof p.fraction === "number" && p.fraction > 0.9))) return "Almost done…";
  return p?.message || loading || "Processing...";
}

export const FREE_POOL_TEXT =
  "Today’s free Instrumental songs are used up. More are available tomorrow, or upgrade to Pro on tessaro.app/pricing for Instrumental on every song.";

// Why "instrumental" cannot be chosen now; empty when it can.
export function instrumentalBlock(state: string | null, sessionId: string, fileOpen: boolean): string {
  if (state === null) return "Transcribe the track to use Instrumental.";
  switch (state) {
    case "available":
      return !fileOpen ? "The original track is no longer open." : sessionId ? "" : "Instrumental availability could not be verified.";
    case "insufficient-credits":
      return "Instrumental requires available Tessaro credits.";
    case "not-eligible":
      return "Instrumental is unavailable on your account.";
    case "cap-reached":
      return "You’ve reached the monthly Instrumental song limit.";
    case "free-pool-empty":
      return FREE_POOL_TEXT;
    case "disabled":
    case "session-unavailable":
      return "Instrumental is currently unavailable in the editor.";
    case "stale-upload":
      return "Instrumental requires a verified original upload.";
    case "source-too-large":
      return "Instrumental works on tracks up to 15 MB.";
    case "restored":
      return "Instrumental needs a new transcription of this song: choose Transcribe again.";
    default:
      return "Instrumental availability could not be verified.";
  }
}

const REASONS: Record<string, string> = {
  "source-too-large": "The original file exceeds the 15 MB Instrumental limit.",
  "word-limit": "This track exceeds the 200-word Instrumental limit.",
  "original-transcript-required": "Instrumental needs the original transcript. Retry this track once AI review has completed.",
  "stale-upload": "The original upload couldn’t be restored.",
  timeout: "Instrumental preparation timed out. You can run this track again.",
  "insufficient-credits": "Your balance couldn’t cover the Instrumental credits.",
  "not-eligible": "Your account lacks Instrumental access or has reached its monthly limit.",
  "free-pool-empty": FREE_POOL_TEXT,
  disabled: "Instrumental is currently disabled.",
  preflight_failed: "Instrumental availability couldn’t be verified.",
  requires_tessaro_provider: "Instrumental requires the Tessaro transcription provider.",
  preparation_failed: "Instrumental preparation failed.",
  separation_failed: "Vocal separation failed for those words.",
  download_failed: "The instrumental audio couldn’t be downloaded.",
  render_failed: "The instrumental audio couldn’t be used in the render.",
  "session-unavailable": "Instrumental is currently unavailable in the editor.",
  instrumental_pending: "Some instrumental pieces were still processing. Process your edits again to retry.",
};

export function instrumentalReasonText(reason: string): string {
  // The backend spells some of these with underscores ("source_too_large").
  const r = /^(source|word)_/.test(reason) ? reason.replace(/_/g, "-") : reason;
  return REASONS[r] ?? "";
}

export function instrumentalNote(count: number, reason: string): string {
  const text = instrumentalReasonText(reason);
  const head = `Instrumental used mute for ${count} ${count === 1 ? "word." : "words."}`;
  return text ? `${head} ${text}` : head;
}

// The banner's text for a failed render.
export function renderErrorText(message: string): { text: string; ffmpegMissing: boolean } {
  const m = message.toLowerCase();
  if (m.includes("ffmpeg not found")) return { text: `Error processing audio: ${message}`, ffmpegMissing: true };
  if (m.includes("error executing ffmpeg") || m.includes("ffmpeg output"))
    return { text: "Couldn't create the edited file. Check the word timings and try again.", ffmpegMissing: false };
  return { text: `Error processing audio: ${message}`, ffmpegMissing: false };
}

export const editsLabel = (n: number) => `Process ${n} ${n === 1 ? "edit" : "edits"}`;
