// Records that cross the bridge, with the JSON keys their owners give them.

export interface Word {
  word: string;
  start: number;
  end: number;
  confidence: number;
  action?: string;
  needsReview?: boolean;
  reviewReason?: string;
}

export interface Config {
  apiKey: string;
  inputFile: string;
  outputFile: string;
  wordsToEdit: string[] | null;
  fastTranscription: boolean;
  outputFormat: string;
}

export interface ProcessProgress {
  stage: string;
  current: number;
  total: number;
  fraction: number | null;
  message: string;
}

export interface BatchFlaggedWord {
  word: string;
  start: number;
  end: number;
  confidence: number;
  action?: string;
  aiReason?: string;
}

export interface BatchProgress {
  event: string;
  index: number;
  total: number;
  file?: string;
  stage?: string;
  current?: number;
  count?: number;
  reason?: string;
  output?: string;
  words_muted?: number;
  flagged_words?: BatchFlaggedWord[];
  duration_sec?: number;
  ai_status?: string;
  ai_error?: string;
  error?: string;
  code?: number;
  backend_error?: string;
  backend_code?: string;
  succeeded?: number;
  failed?: number;
  total_words_muted?: number;
  version?: string;
  commit?: string;
  [key: string]: unknown;
}

export interface CLICleanOptions {
  outputDir?: string;
  outputSuffix?: string;
  concurrency?: number;
  effect?: string;
  dryRun?: boolean;
  language?: string;
  badWords?: string[] | null;
  excludeAlcoholReferences?: boolean;
  maxSongMinutes?: number;
  [key: string]: unknown;
}

export interface AITranscriptWord {
  index: number;
  text: string;
  start: number;
  end: number;
}

export interface AIFlaggedRange {
  [key: string]: unknown;
}

export interface AIAnalysisResult {
  reviewed: boolean;
  ranges: AIFlaggedRange[] | null;
}

export interface AISettingsView {
  enabled: boolean;
}

export interface AISettingsInput {
  enabled: boolean;
}

export interface AppUpdate {
  version: string;
  downloadUrl: string;
}

export interface FileStats {
  path: string;
  sizeBytes: number;
  sizeMB: number;
}

export interface CustomSound {
  id: string;
  name: string;
}

// A few seconds of the song with the edit rendered by the engine: where to play them from and
// which seconds of the song they are.
export interface WordPreview {
  url: string;
  start: number;
  end: number;
  instrumentalMuted: number; // "instrumental" words in it, heard muted
}

// A song's review kept on disk, found by the song's content (its SHA-256 in hex).
export interface KeptReviewMeta {
  key: string;
  songName: string;
  songPath: string;
  savedAt: number; // milliseconds since the epoch
  bytes: number;
}
export interface KeptReviewFound {
  key: string;
  review: unknown; // null when none is kept
  savedAt: number | null;
  songPath: string | null;
}
export interface KeptReviewsSummary {
  reviews: KeptReviewMeta[];
  totalBytes: number;
  maxReviewBytes: number;
  maxTotalBytes: number;
}

export interface TessaroEditorTranscript {
  text: string;
  words: Word[] | null;
  sessionId: string;
  instrumentalState: string;
}

export interface EditorInstrumentalResult {
  fallbackWords: number;
  reason: string;
  fallbackList?: { word: string; start: number; end: number }[]; // those words, in the order sent
  [key: string]: unknown;
}

export interface WordStats {
  word: string;
  count: number;
}

export interface Stats {
  [key: string]: unknown;
}

export interface FfmpegStatus {
  found: boolean;
  path: string;
  version: string;
  error?: string;
  [key: string]: unknown;
}

export type AppInfo = Record<string, string>;

// Events the backend emits, by name, with their data.
export interface EventMap {
  "audio:process:progress": ProcessProgress;
  "transcription:status": string;
  "cli:install:status": string;
  "cli:batch:event": BatchProgress;
  "cli:batch:stderr": { line: string };
  "cli:batch:exit": { code: number; runId: string };
  "cli:updated": string;
  "files:dropped": string[];
  // Songs a later launch of the editor handed to this window.
  "files:open": string[];
  // Browser mode only: a file dialog for the in-page chooser, and its end.
  "dialog:request": import("./chooser").ChooserRequest;
  "dialog:closed": { id: string };
}

export type EventName = keyof EventMap;

// A song's waveform from the backend's decode: per channel, the largest absolute sample in
// each 1/perSecond of a second (0..1).
export interface WaveformPeaks {
  duration: number;
  perSecond: number;
  channels: number[][];
}
