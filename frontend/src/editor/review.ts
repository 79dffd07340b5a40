// The review cursor and the editor's keys. The cursor is the word a review stands on: J/K (and
// Up/Down in the transcript) step it through the flagged and selected words and bring the
// playhead there; number keys, Enter and Delete act on it, or on the sidebar row with focus.
import { create } from "zustand";
import { wordKey } from "../lib/aiReview";
import { effectForKey } from "../lib/effects";
import { nextStop } from "../lib/sidebarRows";
import { transcriptLines } from "../lib/transcriptLines";
import { player } from "../player/audioPlayer";
import { useEditor, instrumentalAllowed } from "../stores/editor";
import { editStep } from "../stores/history";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { deleteRegion, setActiveRegion, setRegionEffect } from "../stores/regions";
import { useRender } from "../stores/render";
import { lineAt, noteInteraction } from "./follow";
import { useLooks } from "./looks";

export const useReview = create<{ cursor: number | null; sheetOpen: boolean }>(() => ({ cursor: null, sheetOpen: false }));

// The transcript's scroller; the line at a time goes to its centre.
export function scrollToTime(t: number): void {
  const words = useEditor.getState().transcript?.words;
  if (!words) return;
  const line = lineAt(transcriptLines(words), t);
  if (line) document.querySelector<HTMLElement>(`[data-line="${line.id}"]`)?.scrollIntoView({ block: "center" });
}

export function seekTo(t: number, scroll = true): void {
  const d = usePlayer.getState().duration;
  const clamped = Math.min(d > 0 ? d : 0, Math.max(0, t));
  noteInteraction();
  player().seek(clamped);
  usePlayer.getState().set({ position: clamped });
  if (scroll) scrollToTime(clamped);
}

export function setCursor(index: number | null, seek: boolean): void {
  useReview.setState({ cursor: index });
  const w = index === null ? undefined : useEditor.getState().transcript?.words[index];
  if (!w) return;
  noteInteraction();
  if (seek) seekTo(w.start, false);
  document.querySelector<HTMLElement>(`[data-index="${index}"]`)?.scrollIntoView({ block: "center" });
}

export function step(dir: 1 | -1): void {
  const s = useEditor.getState();
  const words = s.transcript?.words;
  if (!words) return;
  const looks = useLooks.getState().looks;
  const stops: number[] = [];
  looks.forEach((l, i) => {
    if (l === "selected" || l === "flagged") stops.push(i);
  });
  const next = nextStop(stops, useReview.getState().cursor, (i) => words[i].start, usePlayer.getState().position, dir);
  if (next === null) return;
  setCursor(next, true);
  // The cursor's keys (Up/Down, Enter) follow it, unless the sidebar's list has the focus.
  const active = document.activeElement;
  if (!active || active === document.body || active.closest("[data-testid=transcript]"))
    document.querySelector<HTMLElement>("[data-testid=transcript-words]")?.focus({ preventScroll: true });
}

// The row of the sidebar with focus, if any.
function focusedRow(target: EventTarget | null): { kind: string; key: string } | null {
  const el = target instanceof Element ? target.closest<HTMLElement>("[data-row-key]") : null;
  return el ? { kind: el.dataset.rowKind ?? "", key: el.dataset.rowKey ?? "" } : null;
}

const cursorWord = () => {
  const i = useReview.getState().cursor;
  if (i === null) return null;
  const w = useEditor.getState().transcript?.words[i];
  return w ? { i, w } : null;
};

// A word not yet selected joins the selection with the effect: one step of the history.
export function chooseEffect(action: string, target: EventTarget | null): void {
  editStep(() => chooseEffectNow(action, target));
}

function chooseEffectNow(action: string, target: EventTarget | null): void {
  const s = useEditor.getState();
  if (useMessages.getState().busy || s.aiStatus === "analyzing") return;
  if (action === "instrumental" && !instrumentalAllowed(s.transcript)) return;
  const row = focusedRow(target);
  if (row?.kind === "region") {
    if (action === "instrumental") return; // regions have no instrumental
    setActiveRegion(row.key);
    setRegionEffect(action);
    return;
  }
  let entry = row ? s.selection.find((e) => wordKey(e) === row.key) : undefined;
  if (!entry) {
    const c = cursorWord();
    if (!c) return;
    const key = wordKey(c.w);
    entry = s.selection.find((e) => wordKey(e) === key);
    if (!entry) {
      // Not selected yet: this occurrence joins the selection with the chosen effect.
      s.wordClick(c.i, true);
      entry = useEditor.getState().selection.find((e) => wordKey(e) === key);
    }
  }
  if (entry) useEditor.getState().setEntryAction(entry, action);
}

export function removeCurrent(target: EventTarget | null): void {
  const s = useEditor.getState();
  const row = focusedRow(target);
  if (row?.kind === "region") {
    setActiveRegion(row.key);
    deleteRegion();
    return;
  }
  if (row) {
    const entry = s.selection.find((e) => wordKey(e) === row.key);
    const i = entry ? (s.transcript?.words.findIndex((w) => wordKey(w) === row.key) ?? -1) : -1;
    if (i >= 0) s.wordClick(i, true);
    return;
  }
  const c = cursorWord();
  // Only this occurrence: a review walks word by word.
  if (c && s.selection.some((e) => wordKey(e) === wordKey(c.w))) s.wordClick(c.i, true);
}

export function playCurrent(): void {
  const c = cursorWord();
  if (c) void usePlayer.getState().playWord(c.w);
}

// Typing in a field never triggers a shortcut.
export function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) return !["checkbox", "radio", "button", "submit", "reset", "range", "file", "color"].includes(target.type);
  return target.getAttribute("role") === "textbox";
}

// Inside an open dialog, menu or list the keys belong to it.
const inPopup = (t: Element) => !!t.closest("[role=dialog],[role=alertdialog],[role=menu],[role=listbox]");
// Space and Enter press these.
const pressable = (t: Element) =>
  !!t.closest("button,a[href],summary,[role=button],[role=checkbox],[role=switch],[role=tab],[role=combobox],[role=menuitem],[role=option]");
// Arrow keys move these.
const ownsArrows = (t: Element) => !!t.closest("[role=slider],[role=grid],[role=radiogroup],[role=tablist],[role=combobox]");

export const SEEK_STEP = 5;

// The editor's keys, on the document while the editor is shown. Answers whether it acted.
export function handleEditorKey(e: KeyboardEvent): boolean {
  if (e.defaultPrevented || e.altKey || isTyping(e.target)) return false;
  const target = e.target instanceof Element ? e.target : document.body;
  if (inPopup(target)) return false;
  const mod = e.ctrlKey || e.metaKey;
  const act = (fn: () => void) => {
    e.preventDefault();
    fn();
    return true;
  };
  if (mod) {
    const key = e.key.toLowerCase();
    if (key === "e" && !e.shiftKey) return act(() => void useRender.getState().process());
    if (key === "z") return act(() => (e.shiftKey ? useEditor.getState().redo() : useEditor.getState().undo()));
    if (key === "y" && !e.shiftKey) return act(() => useEditor.getState().redo());
    return false;
  }
  const inTranscript = !!target.closest("[data-testid=transcript]");
  switch (e.key) {
    case "?":
      return act(() => useReview.setState({ sheetOpen: true }));
    case " ":
      if (pressable(target)) return false;
      return act(() => void usePlayer.getState().togglePlay());
    case "ArrowLeft":
    case "ArrowRight":
      if (ownsArrows(target) || e.shiftKey) return false;
      return act(() => seekTo(usePlayer.getState().position + (e.key === "ArrowLeft" ? -SEEK_STEP : SEEK_STEP)));
    case "j":
    case "J":
      return act(() => step(-1));
    case "k":
    case "K":
      return act(() => step(1));
    case "ArrowUp":
    case "ArrowDown":
      if (!inTranscript) return false;
      return act(() => step(e.key === "ArrowUp" ? -1 : 1));
    case "Enter":
      // A focused button or selector keeps its own Enter; the transcript's cursor plays.
      if (pressable(target)) return false;
      return act(playCurrent);
    case "Delete":
    case "Backspace":
      return act(() => removeCurrent(target));
  }
  const fx = effectForKey(e.key);
  if (fx && !e.shiftKey) return act(() => chooseEffect(fx.action, target));
  return false;
}
