// The review's undo history: snapshots of the edit state (the selection with each word's effect
// and source, the dismissed AI words, the manual regions and the effects new edits take).
// The editor store connects itself; actions that edit run inside editStep.
import { create } from "zustand";
import type { SelectionEntry } from "../lib/aiReview";
import { History, sameRecords, sameSet } from "../lib/history";
import type { ManualRegion } from "../lib/render";

export interface EditState {
  selection: SelectionEntry[];
  dismissed: Set<string>;
  regions: ManualRegion[];
  defaultRegionEffect: string;
  effectForAll: string | null;
  // Carried so an undone deletion brings its region back active; choosing a region is no edit.
  activeRegionId: string | null;
}

export const useHistory = create<{ canUndo: boolean; canRedo: boolean }>(() => ({ canUndo: false, canRedo: false }));

let source: { read: () => EditState; write: (s: EditState) => void } | null = null;

const sameEdits = (a: EditState, b: EditState) =>
  sameRecords(a.selection, b.selection) &&
  sameRecords(a.regions, b.regions) &&
  sameSet(a.dismissed, b.dismissed) &&
  a.defaultRegionEffect === b.defaultRegionEffect &&
  a.effectForAll === b.effectForAll;

const history = new History<EditState>(
  () => source!.read(),
  (s) => source!.write(s),
  sameEdits,
  () => useHistory.setState({ canUndo: history.canUndo, canRedo: history.canRedo }),
);

export function connectHistory(read: () => EditState, write: (s: EditState) => void): void {
  source = { read, write };
}

// One user action, one step; nothing is kept when it changed nothing.
export const editStep = <R>(action: () => R): R => (source ? history.step(action) : action());
export const undoEdit = () => !!source && history.undo();
export const redoEdit = () => !!source && history.redo();
export const clearHistory = () => history.clear();
export const historySize = () => history.size;
