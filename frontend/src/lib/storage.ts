// Everything the interface keeps in local storage. Failures of the storage are ignored: reads
// give the default, writes are dropped.
export const KEYS = {
  outputFormat: "tessaro_output_format",
  suffixEnabled: "tessaro_output_suffix_enabled",
  suffix: "tessaro_output_suffix",
  sidebarCollapsed: "tessaro_sidebar_collapsed",
  waveformCollapsed: "tessaro_waveform_collapsed",
  checkUpdatesOnStartup: "tessaro_check_updates_on_startup",
  recentFiles: "tessaro.recentFiles",
  session: "tessaro_auth",
} as const;

export const OBSOLETE_KEYS = ["tessaro_transcription_service"];

export type OutputFormat = "mp3" | "opus";

export interface RecentFile {
  path: string;
  openedAt: number;
}

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readRaw(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // A full or refused storage loses the setting for the next start only.
  }
}

export function removeRaw(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // nothing to do
  }
}

export function readBool(key: string, fallback: boolean): boolean {
  const v = readRaw(key);
  return v === "true" ? true : v === "false" ? false : fallback;
}

export const writeBool = (key: string, value: boolean) => writeRaw(key, value ? "true" : "false");

export function readOutputFormat(): OutputFormat {
  return readRaw(KEYS.outputFormat) === "opus" ? "opus" : "mp3";
}

export const readSuffixEnabled = () => readBool(KEYS.suffixEnabled, false);
export const readSuffix = () => readRaw(KEYS.suffix) ?? "";
export const readCheckUpdatesOnStartup = () => readBool(KEYS.checkUpdatesOnStartup, true);
export const readWaveformCollapsed = () => readBool(KEYS.waveformCollapsed, false);

export function readSidebarCollapsed(windowWidth: number): boolean {
  return readBool(KEYS.sidebarCollapsed, windowWidth < 1200);
}

export function readRecentFiles(): RecentFile[] {
  const text = readRaw(KEYS.recentFiles);
  if (!text) return [];
  try {
    const list = JSON.parse(text) as unknown;
    if (!Array.isArray(list)) return [];
    return list
      .filter(
        (f): f is RecentFile =>
          !!f && typeof f === "object" && typeof f.path === "string" && f.path !== "" && typeof f.openedAt === "number",
      )
      .slice(0, 5);
  } catch {
    return [];
  }
}

// At every start: the obsolete keys go and the output format is written once.
export function migrateStorage(): void {
  for (const key of OBSOLETE_KEYS) removeRaw(key);
  writeRaw(KEYS.outputFormat, readOutputFormat());
}
