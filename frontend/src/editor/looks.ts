// Each transcript word's look, kept apart from the transcript view: a word button follows its
// own entry, so a click re-renders only the words whose look changed, not every line and all
// of a long transcript's buttons.
import { create } from "zustand";
import { wordKey } from "../lib/aiReview";
import { isFlagged, matchedNow, useEditor, type Transcript } from "../stores/editor";
import { activeWords, useWords } from "../stores/words";

// "twin": the same text as the word under the pointer, which is a hint, not a flag.
export type WordLook = "selected" | "flagged" | "twin" | "plain";

// `effects` holds the action of each selected word, for its colour.
export const useLooks = create<{ looks: readonly WordLook[]; effects: readonly (string | undefined)[] }>(() => ({ looks: [], effects: [] }));

// The word list's matches change with the transcript or the list, not with a click.
let matchedFor: { t: Transcript | null; list: ReadonlySet<string>; matched: ReadonlySet<number> } | null = null;
function matchedSet(t: Transcript | null, list: ReadonlySet<string>): ReadonlySet<number> {
  if (!matchedFor || matchedFor.t !== t || matchedFor.list !== list) matchedFor = { t, list, matched: new Set(matchedNow(t)) };
  return matchedFor.matched;
}

// Keys of a transcript's words, made once per transcript rather than at every click.
const keysOf = new WeakMap<readonly unknown[], string[]>();
function wordKeys(words: Transcript["words"]): string[] {
  let keys = keysOf.get(words);
  if (!keys) keysOf.set(words, (keys = words.map(wordKey)));
  return keys;
}

export function computeLooks(): { looks: WordLook[]; effects: (string | undefined)[] } {
  const s = useEditor.getState();
  const words = s.transcript?.words;
  if (!words) return { looks: [], effects: [] };
  const list = activeWords(useWords.getState());
  const matched = matchedSet(s.transcript, list);
  const selected = new Map(s.selection.map((e) => [wordKey(e), e.action]));
  const hover = s.hoveredWord ? s.hoveredWord.toLowerCase() : null;
  const keys = wordKeys(words);
  const looks = words.map((w, i): WordLook =>
    selected.has(keys[i])
      ? "selected"
      : isFlagged(s, i, matched, list)
        ? "flagged"
        : hover !== null && w.word.toLowerCase() === hover
          ? "twin"
          : "plain",
  );
  return { looks, effects: keys.map((k) => selected.get(k)) };
}

let inputs: unknown[] = [];
function refresh(): void {
  const s = useEditor.getState();
  const next = [s.transcript, s.selection, s.aiStatus, s.hoveredWord, activeWords(useWords.getState())];
  if (next.every((v, i) => v === inputs[i])) return;
  inputs = next;
  useLooks.setState(computeLooks());
}
useEditor.subscribe(refresh);
useWords.subscribe(refresh);
refresh();
