// The word list's entries as the transcript is matched against them.
export function normalizeWord(word: string): string {
  return word
    .toLowerCase()
    .replace(/[.,!?;:"']/g, "")
    .trim();
}

export function normalizeWords(words: Iterable<unknown>): string[] {
  const out: string[] = [];
  for (const w of words) {
    if (typeof w !== "string") continue;
    const n = normalizeWord(w);
    if (n) out.push(n);
  }
  return out;
}
