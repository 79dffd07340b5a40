// What the editor accepts before it uploads a song.
export const MAX_FILE_MB = 15;
export const MAX_DURATION_SECONDS = 360;
export const maxDurationMinutes = () => Math.floor(MAX_DURATION_SECONDS / 60);

// m:ss; invalid or negative times show 0:00.
export function clock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function sizeRefusal(sizeMB: number): string | null {
  if (!(sizeMB > MAX_FILE_MB)) return null;
  return `File size (${sizeMB.toFixed(2)} MB) exceeds maximum allowed size of ${MAX_FILE_MB} MB. Please select a smaller file or compress your audio.`;
}

export function durationRefusal(seconds: number): string | null {
  if (!(seconds > MAX_DURATION_SECONDS)) return null;
  return `Audio duration (${clock(seconds)}) exceeds maximum allowed duration of ${maxDurationMinutes()} minutes. Please select a shorter audio file.`;
}

export const SUPPORTED_EXTENSIONS = [".mp3", ".wav", ".opus"];
export const isSupportedSong = (path: string) => SUPPORTED_EXTENSIONS.some((e) => path.toLowerCase().endsWith(e));
