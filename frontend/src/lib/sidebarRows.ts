// The sidebar's rows: the selected words and the manual regions together, in the order they
// are heard. The selection keeps its own order for the render; only the list is sorted.
import { wordKey, type SelectionEntry } from "./aiReview";
import type { ManualRegion } from "./render";

export type SidebarRow =
  | { kind: "word"; key: string; start: number; entry: SelectionEntry }
  | { kind: "region"; key: string; start: number; region: ManualRegion };

export function sidebarRows(selection: readonly SelectionEntry[], regions: readonly ManualRegion[]): SidebarRow[] {
  const rows: SidebarRow[] = [
    ...selection.map((entry) => ({ kind: "word" as const, key: wordKey(entry), start: entry.start, entry })),
    ...regions.map((region) => ({ kind: "region" as const, key: region.id, start: region.start, region })),
  ];
  // Stable: equal starts keep words before regions and each in its own order.
  return rows.sort((a, b) => a.start - b.start || (a.kind === b.kind ? 0 : a.kind === "word" ? -1 : 1));
}

// The indexes a review steps through (flagged or selected words), and the next one from a
// cursor (or from the playhead when there is none).
export function nextStop(stops: readonly number[], from: number | null, starts: (i: number) => number, position: number, dir: 1 | -1): number | null {
  if (stops.length === 0) return null;
  if (from === null) {
    // From the playhead: the first stop at or after it, or the last before it going back.
    if (dir === 1) return stops.find((i) => starts(i) >= position - 0.05) ?? stops[stops.length - 1];
    return [...stops].reverse().find((i) => starts(i) < position - 0.05) ?? stops[0];
  }
  if (dir === 1) return stops.find((i) => i > from) ?? from;
  return [...stops].reverse().find((i) => i < from) ?? from;
}
