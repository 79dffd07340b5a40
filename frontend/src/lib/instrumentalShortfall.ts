// Whether a render asks the service for more new instrumental pieces than the plan has left,
// and which words would go without. The service charges one piece per word it has not served
// before, so the count is one per distinct word (its times) that this session has no piece
// for yet; it never counts fewer than the service will charge.
import { clock } from "./limits";
import type { PiecesLeft } from "./plan";

interface TimedWord {
  word: string;
  start: number;
  end: number;
  action?: string;
}

// A word's piece is found by its times, whatever the word says.
export const pieceKey = (w: { start: number; end: number }) => `${w.start}-${w.end}`;

export interface Shortfall<W> {
  needed: number; // new pieces the render would ask for
  left: number; // pieces the plan has left
  over: W[]; // the words past the allowance: the latest ones, in song order
}

// Null when nothing needs saying: no instrumental word needs a new piece, the plan has room
// for them all, has no cap, or does not say what it has left.
export function instrumentalShortfall<W extends TimedWord>(
  words: readonly W[],
  delivered: ReadonlySet<string>,
  left: PiecesLeft,
): Shortfall<W> | null {
  if (left === null || left === "unlimited") return null;
  const fresh = new Map<string, W[]>();
  for (const w of words) {
    if (w.action !== "instrumental") continue;
    const key = pieceKey(w);
    if (delivered.has(key)) continue;
    fresh.set(key, [...(fresh.get(key) ?? []), w]);
  }
  const room = Math.max(0, Math.floor(left));
  if (fresh.size <= room) return null;
  // The earliest words keep their pieces, so the song reads the same up to the first switch.
  const byTime = [...fresh.values()].sort((a, b) => a[0].start - b[0].start || a[0].end - b[0].end);
  return { needed: fresh.size, left: room, over: byTime.slice(room).flat() };
}

// "hell (0:42), damn (1:10)"; past `most` words, the first ones and how many more.
export function namedWords(words: readonly { word: string; start: number }[], most = 5): string {
  const name = (w: { word: string; start: number }) => {
    const bare = w.word.trim().replace(/^[\p{P}\s]+|[\p{P}\s]+$/gu, "");
    return `${bare || w.word.trim()} (${clock(w.start)})`;
  };
  if (words.length <= most) return words.map(name).join(", ");
  const shown = words.slice(0, most - 1).map(name).join(", ");
  return `${shown} and ${words.length - (most - 1)} more`;
}

export const piecesText = (n: number) => `${n} new instrumental ${n === 1 ? "piece" : "pieces"}`;

// The dialog's sentence about the allowance.
export function shortfallText(s: { needed: number; left: number }): string {
  const left = s.left === 0 ? "none" : `${s.left}`;
  return `This render needs ${piecesText(s.needed)}, and your plan has ${left} left today.`;
}
