// Which transcript words the active word list matches: single words by their normalised text,
// and phrases (list entries of several words) over adjacent words. The batch tool's C++ follows
// the same rule.
import { normalizeWord } from "./words";

export interface PhraseSet {
  phrases: Set<string>;
  longest: number; // most tokens in any phrase; 0 without phrases
}

const phraseCache = new WeakMap<ReadonlySet<string>, PhraseSet>();

export function phraseSet(list: ReadonlySet<string>): PhraseSet {
  const known = phraseCache.get(list);
  if (known) return known;
  const phrases = new Set<string>();
  let longest = 0;
  for (const entry of list) {
    const tokens = entry
      .split(/\s+/)
      .map(normalizeWord)
      .filter((t) => t !== "");
    if (tokens.length < 2) continue;
    phrases.add(tokens.join(" "));
    longest = Math.max(longest, tokens.length);
  }
  const set = { phrases, longest };
  phraseCache.set(list, set);
  return set;
}

// Ascending indexes of the matched words.
export function matchWordIndexes(words: ReadonlyArray<{ word: string }>, list: ReadonlySet<string>): number[] {
  if (words.length === 0 || list.size === 0) return [];
  const norm = words.map((w) => normalizeWord(w.word ?? ""));
  const matched = new Set<number>();
  norm.forEach((n, i) => {
    if (n !== "" && list.has(n)) matched.add(i);
  });
  const { phrases, longest } = phraseSet(list);
  for (let n = 2; n <= longest; n++) {
    let p = 0;
    while (p + n <= norm.length) {
      const joined = norm.slice(p, p + n).join(" ");
      if (phrases.has(joined)) {
        for (let i = p; i < p + n; i++) matched.add(i);
        p += n;
      } else {
        p += 1;
      }
    }
  }
  return [...matched].sort((a, b) => a - b);
}

// Computed once per pair of list and words (and word count): the transcript view asks on
// every render.
let memo: { list: ReadonlySet<string>; words: ReadonlyArray<{ word: string }>; count: number; result: number[] } | null = null;

export function matchedIndexes(words: ReadonlyArray<{ word: string }>, list: ReadonlySet<string>): number[] {
  if (memo && memo.list === list && memo.words === words && memo.count === words.length) return memo.result;
  const result = matchWordIndexes(words, list);
  memo = { list, words, count: words.length, result };
  return result;
}
