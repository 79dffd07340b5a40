// The error text of a failed transcription, from the normalised message of the failure.
const PLAN_LENGTH = /DJ mixes and podcasts|song limit|cleans songs up to/i;

export function transcriptionErrorText(message: string): string {
  if (PLAN_LENGTH.test(message)) return message;
  const m = /\[(\d{3})\]/.exec(message);
  if (m) {
    const rest = message.slice(0, m.index) + message.slice(m.index + m[0].length).replace(/^\s+/, "");
    return `Error [${m[1]}]: ${rest}`;
  }
  return `Transcription failed: ${message}`;
}

export const UNUSABLE_WORDS =
  "The transcription returned lyrics without usable word text. The transcript could not be loaded. Contact support to recover the saved transcription.";

// Words without text, or text without words: the transcript cannot be shown.
export function hasUnusableWords(text: string, words: ReadonlyArray<{ word?: unknown }>): boolean {
  if (words.some((w) => typeof w.word !== "string" || w.word.trim() === "")) return true;
  return text.trim() !== "" && words.length === 0;
}
