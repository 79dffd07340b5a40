// The export: the output path, the render call with its progress, the edited result and the
// dialogs that follow it.
import { create } from "zustand";
import { App } from "../bridge/methods";
import { on, type PendingCall } from "../bridge/bridge";
import type { ProcessProgress, Word } from "../bridge/types";
import type { SelectionEntry } from "../lib/aiReview";
import { normalizeError } from "../lib/errors";
import { instrumentalShortfall, namedWords, pieceKey, type Shortfall } from "../lib/instrumentalShortfall";
import { logLine } from "../lib/log";
import { instrumentalPiecesLeft } from "../lib/plan";
import { instrumentalBlock, instrumentalNote, regionWords, renderErrorText, renderMethod } from "../lib/render";
import { usesScratch } from "../lib/sounds";
import { exportFileName, isSuffixValid, SUFFIX_MESSAGE, suffixInForce } from "../lib/suffix";
import { player } from "../player/audioPlayer";
import { useEditor, type Transcript } from "./editor";
import { editStep } from "./history";
import { useMessages } from "./messages";
import { usePlayer } from "./player";
import { setRegionEffect } from "./regions";
import { useSession } from "./session";
import { useSettings } from "./settings";
import { useSounds } from "./sounds";
import { useUi } from "./ui";

interface RenderState {
  saveBeside: boolean;
  progress: ProcessProgress | null;
  startedAt: number | null; // the overlay shows while set
  cancelling: boolean; // the user asked the running render to stop
  instrumental: boolean; // the running render uses instrumental pieces
  note: string; // the last render's instrumental note
  fallbackNames: string; // the words of the last render that were muted instead, named
  // The question before a render that asks for more instrumental pieces than the plan has left.
  shortfall: Shortfall<SelectionEntry> | null;
  answerShortfall: (answer: ShortfallAnswer) => void;
  completeOpen: boolean;
  setSaveBeside: (on: boolean) => void;
  process: () => Promise<void>;
  // Stops the running render: the backend ends its encoder and writes nothing.
  cancel: () => void;
  discard: () => void;
  closeComplete: () => void;
  deleteOriginal: () => Promise<void>;
}

// Why "instrumental" cannot be used for the open song now; empty when it can.
export function instrumentalBlocked(t: Transcript | null = useEditor.getState().transcript): string {
  return instrumentalBlock(t ? t.instrumentalState : null, t?.tessaroSessionId ?? "", !!useMessages.getState().selectedFile);
}

// The words a render gets: the selection, then the manual regions.
export function renderWords(): Word[] {
  const e = useEditor.getState();
  return [...e.selection, ...regionWords(e.regions, e.defaultRegionEffect)];
}

const msg = () => useMessages.getState();

// Switch the words past the allowance to another effect, render as they are, or stop.
export type ShortfallAnswer = { switchTo: string } | "anyway" | "cancel";
let shortfallReply: ((answer: ShortfallAnswer) => void) | null = null;

// The words of this session the service has already given pieces for: asking again is free.
let delivered = { session: "", keys: new Set<string>() };
const deliveredIn = (session: string) => (delivered.session === session ? delivered.keys : new Set<string>());
function rememberDelivered(session: string, words: readonly Word[], fellBack: readonly { start: number; end: number }[] | null) {
  // Without the names of the words that fell back, none is known to have a piece.
  if (!fellBack) return;
  const fell = new Set(fellBack.map(pieceKey));
  const keys = new Set(deliveredIn(session));
  for (const w of words) if (w.action === "instrumental" && !fell.has(pieceKey(w))) keys.add(pieceKey(w));
  delivered = { session, keys };
}

// Before anything is asked or rendered: instrumental words that need more new pieces than the
// plan has left are put to the user. Answers whether the export goes on.
async function settleShortfall(): Promise<boolean> {
  const e = useEditor.getState();
  if (!e.selection.some((w) => w.action === "instrumental") || instrumentalBlocked()) return true;
  const session = e.transcript?.tessaroSessionId ?? "";
  const short = instrumentalShortfall(e.selection, deliveredIn(session), instrumentalPiecesLeft(useSession.getState().subscription));
  if (!short) return true;
  const answer = await new Promise<ShortfallAnswer>((resolve) => {
    shortfallReply = resolve;
    useRender.setState({ shortfall: short });
  });
  if (answer === "cancel") return false;
  if (answer !== "anyway") editStep(() => short.over.forEach((w) => useEditor.getState().setEntryAction(w, answer.switchTo)));
  return true;
}

// What the save dialog offers: the export's name beside the song, where "Save beside original"
// would have put it; when that would be the song itself, the editor's own name beside it
// (" (clean)"). When the song's folder cannot be checked, the bare name, as the dialog then
// starts where it starts by itself (a folder that cannot take the file is dropped there too).
export async function saveSuggestion(source: string, fileName: string, format: string): Promise<string> {
  try {
    const beside = await App.GetBesideOriginalFileName(source, fileName);
    if (typeof beside === "string" && beside) return beside;
    if (beside === "") {
      const own = await App.GetOutputFileName(source, format);
      if (typeof own === "string" && own && own !== source) return own;
    }
  } catch (err) {
    logLine(`[process] no save folder beside the song: ${normalizeError(err)}`);
  }
  return fileName;
}

// The render call under way, so that the overlay's Cancel can end it.
let running: PendingCall<unknown> | null = null;
const track = <T,>(call: PendingCall<T>): PendingCall<T> => {
  running = call as PendingCall<unknown>;
  return call;
};
export const CANCELLED_NOTICE = "Export cancelled. No file was written.";

export const useRender = create<RenderState>((set, get) => ({
  saveBeside: false,
  progress: null,
  startedAt: null,
  cancelling: false,
  instrumental: false,
  note: "",
  fallbackNames: "",
  shortfall: null,
  completeOpen: false,
  setSaveBeside: (saveBeside) => set({ saveBeside }),

  answerShortfall: (answer) => {
    const reply = shortfallReply;
    shortfallReply = null;
    set({ shortfall: null });
    reply?.(answer);
  },

  discard: () => {
    const p = usePlayer.getState();
    if (p.playingTrack === "edited") {
      player().media.pause();
      p.set({ playingTrack: null, playing: false });
    }
    // The waveform and the play button go back to the song, at the same position.
    p.set({ activeTrack: "original" });
    useMessages.setState({ editedReady: false });
    set({ note: "", fallbackNames: "" });
  },

  closeComplete: () => set({ completeOpen: false }),

  cancel: () => {
    if (!running || get().startedAt === null) return;
    set({ cancelling: true });
    running.cancel();
  },

  process: async () => {
    if (msg().busy || get().shortfall) return;
    if (useSounds.getState().working) {
      msg().setError("Your sound is still loading. Wait a moment, then create the edited audio again.");
      return;
    }
    const source = msg().selectedFile;
    let words = renderWords();
    if (!source || words.length === 0) {
      msg().setError("Please select a file and at least one word or manual region to edit");
      return;
    }
    const settings = useSettings.getState();
    const format = settings.outputFormat;
    const suffix = suffixInForce(settings.suffixEnabled, settings.suffix);
    if (!isSuffixValid(suffix)) {
      msg().setError(`Check the export suffix in Settings. ${SUFFIX_MESSAGE}`);
      return;
    }
    const fileName = exportFileName(source, suffix, format);
    if (!(await settleShortfall())) return;
    // The question may have switched words; the song cannot change under a modal dialog.
    if (msg().busy || msg().selectedFile !== source) return;
    words = renderWords();
    msg().dismissError();
    msg().setBusy(true);
    msg().setLoading("Processing audio...");
    const { chosenId: soundId, volume } = useSounds.getState();
    const method = renderMethod(words, soundId !== "");
    const instrumental = method === "RenderEditorInstrumental";
    let off: (() => void) | null = null;
    try {
      if (instrumental) {
        const blocked = instrumentalBlocked();
        if (blocked) throw new Error(blocked);
      }
      let output = "";
      if (get().saveBeside) output = await App.GetBesideOriginalFileName(source, fileName);
      if (!output) output = await App.SelectSaveFile(await saveSuggestion(source, fileName, format), format);
      if (!output) return;
      if (usePlayer.getState().playingTrack === "edited") get().discard();
      set({ instrumental, progress: null, startedAt: Date.now(), cancelling: false });
      off = on("audio:process:progress", (p) => {
        if (get().startedAt !== null && p && typeof p === "object") set({ progress: p });
      });
      let note = "";
      let fallbackNames = "";
      if (instrumental) {
        const t = useEditor.getState().transcript;
        const session = t?.tessaroSessionId ?? "";
        if (!session || msg().selectedFile !== source) throw new Error("Open the Tessaro transcript for this track to use Instrumental.");
        msg().setLoading("Preparing Instrumental and rendering your edits…");
        const result = await track(App.RenderEditorInstrumental([session, source, output, words, format, soundId, volume]));
        if (useEditor.getState().transcript?.tessaroSessionId !== session)
          throw new Error("Open the Tessaro transcript for this track to use Instrumental.");
        if (result && result.fallbackWords > 0) note = instrumentalNote(result.fallbackWords, result.reason);
        const fellBack = result?.fallbackList ?? (result?.fallbackWords === 0 ? [] : null);
        if (fellBack) fallbackNames = namedWords(fellBack);
        rememberDelivered(session, words, fellBack);
      } else if (method === "ProcessAudioWithSound") {
        await track(App.ProcessAudioWithSound(source, output, words, format, soundId, volume));
      } else {
        await track(App.ProcessAudio(source, output, words, format));
      }
      off();
      off = null;
      set({ progress: null, startedAt: null });
      player().invalidate(output);
      // Loaded beside the song now, so the first switch to Edited is immediate.
      void player().preload(output);
      useMessages.setState({ editedOutputPath: output, editedReady: true, errorMessage: "" });
      set({ note, fallbackNames, completeOpen: true });
      msg().showStatus('Click "Play Edited" to listen to the edited audio file');
    } catch (err) {
      const message = normalizeError(err);
      if (get().cancelling) {
        logLine(`[process] processing cancelled: ${message}`);
        useMessages.setState({ editedReady: false });
        msg().showStatus(CANCELLED_NOTICE);
        return;
      }
      logLine(`[process] processing failed: ${message}`);
      const { text, ffmpegMissing } = renderErrorText(message);
      msg().setError(text);
      if (ffmpegMissing) useUi.getState().setFfmpegHelpOpen(true);
      useMessages.setState({ editedReady: false });
    } finally {
      running = null;
      off?.();
      set({ progress: null, startedAt: null, cancelling: false });
      if (instrumental) void useSession.getState().loadBilling().catch(() => {});
      msg().setBusy(false);
      msg().setLoading("");
    }
  },

  deleteOriginal: async () => {
    const source = msg().selectedFile;
    if (!source) throw new Error("No original file is selected.");
    usePlayer.getState().reset();
    await App.DeleteFile(source);
    useEditor.getState().newFile();
    // The recent list would offer a file that is gone.
    useEditor.getState().removeRecentFile(source);
  },
}));

// An edited result made with instrumental pieces no longer matches once the edits around them
// change: it is dropped.
const usesInstrumental = (sel: readonly { action?: string }[]) => sel.some((e) => e.action === "instrumental");
useEditor.subscribe((now, before) => {
  if (now.selection === before.selection && now.regions === before.regions && now.defaultRegionEffect === before.defaultRegionEffect) return;
  if (usesInstrumental(before.selection) || usesInstrumental(now.selection)) useRender.getState().discard();
});

// Another sound or volume changes every edit that plays it.
useSounds.subscribe((now, before) => {
  if (now.chosenId === before.chosenId && now.volume === before.volume) return;
  const e = useEditor.getState();
  if (usesScratch(e.selection, e.regions, e.defaultRegionEffect)) useRender.getState().discard();
});

// "Use for selection": the chosen sound for every selected word and the active region.
export function applySoundToSelection(): void {
  const e = useEditor.getState();
  editStep(() => {
    e.applyToAll("scratch");
    if (e.activeRegionId) setRegionEffect("scratch");
  });
  useRender.getState().discard();
  useSounds.getState().applied();
}
