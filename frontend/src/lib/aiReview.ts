// Checking the AI review's ranges and turning them into per-word reasons and selection entries.
export interface FlaggedRange {
  startIndex: number;
  endIndex: number;
  reason: string;
}

export const INVALID_RANGE = "AI returned an invalid word range.";

// Every range must lie inside the transcript and carry a reason, or the whole review is refused.
export function validateRanges(raw: unknown, wordCount: number): FlaggedRange[] {
  if (raw === undefined || raw === null) return [];
  if (!Array.isArray(raw)) throw new Error(INVALID_RANGE);
  return raw.map((r: unknown) => {
    const o = (r && typeof r === "object" ? r : {}) as Record<string, unknown>;
    const { startIndex, endIndex, reason } = o;
    if (
      !Number.isInteger(startIndex) ||
      !Number.isInteger(endIndex) ||
      (startIndex as number) < 0 ||
      (startIndex as number) > (endIndex as number) ||
      (endIndex as number) >= wordCount ||
      typeof reason !== "string" ||
      reason.trim() === ""
    )
      throw new Error(INVALID_RANGE);
    return { startIndex: startIndex as number, endIndex: endIndex as number, reason: reason.trim() };
  });
}

// A word inside several ranges with different reasons gets them joined with "; ".
export function reasonsByIndex(ranges: readonly FlaggedRange[]): Map<number, string> {
  const out = new Map<number, string>();
  for (const r of ranges)
    for (let i = r.startIndex; i <= r.endIndex; i++) {
      const had = out.get(i);
      if (had === undefined) out.set(i, r.reason);
      else if (had !== r.reason) out.set(i, `${had}; ${r.reason}`);
    }
  return out;
}

// The banner counts distinct words; the status after a run counts range lengths.
export const distinctFlagged = (ranges: readonly FlaggedRange[]) => reasonsByIndex(ranges).size;
export const rangeLengthSum = (ranges: readonly FlaggedRange[]) =>
  ranges.reduce((n, r) => n + (r.endIndex - r.startIndex + 1), 0);

export const wordsCount = (n: number) => `${n} ${n === 1 ? "word" : "words"}`;

export interface ReviewedWord {
  word: string;
  start: number;
  end: number;
  confidence: number;
  needsReview?: boolean;
  reviewReason?: string;
  aiReason?: string;
}

export interface SelectionEntry extends ReviewedWord {
  action: string;
  selectionSource: "ai" | "manual";
}

// A word occurrence's identity across transcript, selection and the dismissed set.
export const wordKey = (w: { word: string; start: number; end: number }) => `${w.word.toLowerCase()}-${w.start}-${w.end}`;

export function entryOf(w: ReviewedWord, action: string, source: "ai" | "manual", aiReason?: string): SelectionEntry {
  const e: SelectionEntry = { word: w.word, start: w.start, end: w.end, confidence: w.confidence, action, selectionSource: source };
  if (w.needsReview !== undefined) e.needsReview = w.needsReview;
  if (w.reviewReason !== undefined) e.reviewReason = w.reviewReason;
  const reason = aiReason ?? w.aiReason;
  if (reason) e.aiReason = reason;
  return e;
}

// The AI entries of an earlier review go; the new findings follow the kept entries, except
// words the user dismissed or has already selected.
export function mergeAiFindings(
  selection: readonly SelectionEntry[],
  ranges: readonly FlaggedRange[],
  words: readonly ReviewedWord[],
  dismissed: ReadonlySet<string>,
  action: string,
): SelectionEntry[] {
  const kept = selection.filter((e) => e.selectionSource !== "ai");
  const keptKeys = new Set(kept.map(wordKey));
  const reasons = reasonsByIndex(ranges);
  const added: SelectionEntry[] = [];
  const seen = new Set<number>();
  for (const r of ranges)
    for (let i = r.startIndex; i <= r.endIndex; i++) {
      if (seen.has(i)) continue;
      seen.add(i);
      const w = words[i];
      if (!w) continue;
      const key = wordKey(w);
      if (dismissed.has(key) || keptKeys.has(key)) continue;
      added.push(entryOf(w, action, "ai", reasons.get(i)));
    }
  return [...kept, ...added];
}
