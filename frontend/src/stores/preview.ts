// Hearing a word or manual region with its effect before any export: the backend renders a
// few seconds around it with the edit as it stands (the same words, sound and volume the export
// would get) from its kept decode of the song, and the page plays that short file. Every
// request renders afresh, so another effect, sound or volume is heard at once.
import { App } from "../bridge/methods";
import type { Word } from "../bridge/types";
import { normalizeError } from "../lib/errors";
import { logLine } from "../lib/log";
import { regionWords } from "../lib/render";
import { player } from "../player/audioPlayer";
import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { useSounds } from "./sounds";

// Seconds of the song heard either side of the word.
export const PREVIEW_CONTEXT_S = 2;

export const INSTRUMENTAL_PREVIEW_NOTE =
  "Instrumental words are silent in a preview; the export puts the vocal-free music there.";

// The seconds of the song a preview of [start, end] holds: the context either side, inside the
// song when its length is known.
export function previewSpan(w: { start: number; end: number }, duration: number): { start: number; end: number } {
  const start = Math.max(0, w.start - PREVIEW_CONTEXT_S);
  let end = w.end + PREVIEW_CONTEXT_S;
  if (duration > 0) end = Math.min(duration, end);
  return { start, end: Math.max(end, start + 0.05) };
}

// The words the export would get: the selection, then the manual regions.
function editWords(): Word[] {
  const e = useEditor.getState();
  return [...e.selection, ...regionWords(e.regions, e.defaultRegionEffect)];
}

let element: HTMLAudioElement | null = null;
let serial = 0;
let makeElement: () => HTMLAudioElement = () => new Audio();

// The element previews play in (tests give their own maker before the first preview).
export function previewElement(): HTMLAudioElement {
  if (!element) {
    element = makeElement();
    element.preload = "auto";
    // The song played again stops the preview.
    for (const m of player().elements()) m.addEventListener("play", () => element?.pause());
  }
  return element;
}
export function setPreviewElementMaker(make: () => HTMLAudioElement): void {
  makeElement = make;
  element = null;
}

export function stopPreview(): void {
  serial += 1;
  element?.pause();
}

// Renders and plays the preview of [w.start, w.end]; only the newest request plays.
export async function playPreview(w: { start: number; end: number }, volume: number, what = "word"): Promise<void> {
  const file = useMessages.getState().selectedFile;
  const mine = ++serial;
  try {
    if (!file) throw new Error("No audio file loaded");
    const m = player().media;
    const duration = Number.isFinite(m.duration) && m.duration > 0 ? m.duration : 0;
    const span = previewSpan(w, duration);
    const { chosenId, volume: soundVolume } = useSounds.getState();
    const asked = performance.now();
    const preview = await App.RenderPreview(file, editWords(), chosenId, soundVolume, span.start, span.end);
    if (mine !== serial) return;
    player().pause();
    const el = previewElement();
    el.volume = Math.min(1, Math.max(0, volume));
    el.src = preview.url;
    await el.play();
    logLine(`[audio] preview ${what} ${preview.start.toFixed(2)}-${preview.end.toFixed(2)}s heard after ${Math.round(performance.now() - asked)} ms`);
    useMessages.getState().dismissError();
    if (preview.instrumentalMuted > 0) useMessages.getState().showStatus(INSTRUMENTAL_PREVIEW_NOTE);
  } catch (err) {
    if (mine !== serial) return;
    useMessages.getState().setError(`Error playing ${what}: ${normalizeError(err)}`);
  }
}
