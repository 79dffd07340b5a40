// The editor's song: opening it, its transcription, the transcript with its flags, the AI
// review and the selection. Late answers are recognised by generation counters and dropped.
import { create } from "zustand";
import { App } from "../bridge/methods";
import type { PendingCall } from "../bridge/bridge";
import { bridge, on } from "../bridge/bridge";
import { uploadFile } from "../bridge/upload";
import { launchFiles } from "../config";
import type { AIAnalysisResult, TessaroEditorTranscript, Word } from "../bridge/types";
import {
  distinctFlagged,
  entryOf,
  mergeAiFindings,
  rangeLengthSum,
  reasonsByIndex,
  validateRanges,
  wordKey,
  wordsCount,
  type FlaggedRange,
  type ReviewedWord,
  type SelectionEntry,
} from "../lib/aiReview";
import { asSentence, normalizeError } from "../lib/errors";
import { Generation } from "../lib/generation";
import { durationRefusal, isSupportedSong, sizeRefusal } from "../lib/limits";
import { logLine } from "../lib/log";
import type { ManualRegion } from "../lib/render";
import { matchedIndexes } from "../lib/matching";
import { longestSongMinutes } from "../lib/plan";
import { addRecent, removeRecent } from "../lib/recent";
import { KEYS, readRecentFiles, writeRaw, type RecentFile } from "../lib/storage";
import { hasUnusableWords, transcriptionErrorText, UNUSABLE_WORDS } from "../lib/transcription";
import { normalizeWord } from "../lib/words";
import { backendCloudBase, getApiKey } from "./cloudClient";
import { useFeedback } from "./feedback";
import { clearHistory, connectHistory, editStep, redoEdit, undoEdit } from "./history";
import { connectKept, keptChanged, keptSongLeft, keptSongOpened, lookUpKept, restoringKept, soundsForKept, useKept } from "./kept";
import type { KeptReview } from "../lib/keptReview";
import { useMessages } from "./messages";
import { useOnline } from "./online";
import { usePlayer } from "./player";
import { useSession } from "./session";
import { useSettings } from "./settings";
import { useUi } from "./ui";
import { activeWords, useWords } from "./words";

export interface Transcript {
  text: string;
  words: ReviewedWord[];
  tessaroSessionId: string;
  instrumentalState: string;
}

export type AIStatus = "idle" | "analyzing" | "completed" | "failed";

interface EditorState {
  transcript: Transcript | null;
  selection: SelectionEntry[];
  dismissed: Set<string>;
  knownDuration: number;
  hoveredWord: string | null;
  recent: RecentFile[];
  aiStatus: AIStatus;
  aiError: string;
  aiRanges: FlaggedRange[];
  regions: ManualRegion[];
  defaultRegionEffect: string;
  activeRegionId: string | null;
  pendingStart: number | null;
  pendingEnd: number | null;
  effectForAll: string | null;
  applyToAll: (choice: string, random?: () => number) => void;
  clearSelections: () => void;
  resetEdits: () => void;
  selectAllSuspected: () => void;
  // Every edit of the review is one step back and forth; a new song or transcription starts afresh.
  undo: () => void;
  redo: () => void;
  // Rises at every transcript change, AI review end and busy change, for the glow.
  jumpTarget: { key: string; serial: number } | null;
  openByDialog: () => Promise<void>;
  openPath: (path: string, from: "drop" | "recent") => Promise<void>;
  dropFiles: (paths: string[]) => void;
  // Files dropped on the page itself: in browser mode their bytes go up to the editor first.
  dropInPage: (files: File[]) => Promise<void>;
  // The share of a dropped file sent to the editor so far, while it is sent.
  uploadProgress: number | null;
  transcribe: () => Promise<void>;
  runReviewOnDemand: () => Promise<void>;
  // The kept review of the open song put aside: its edits cleared and the song transcribed anew.
  transcribeAgain: () => Promise<void>;
  skipReview: () => void;
  setFlagAlcohol: (flag: boolean) => Promise<void>;
  wordClick: (index: number, single: boolean) => void;
  removeEntry: (entry: SelectionEntry) => void;
  setEntryAction: (entry: SelectionEntry, action: string) => void;
  jumpTo: (entry: SelectionEntry) => void;
  setHovered: (text: string | null) => void;
  removeRecentFile: (path: string) => void;
  clearRecent: () => void;
  newFile: () => void;
  clearEditor: () => void;
}

const transcription = new Generation();
const review = new Generation();
let pendingTranscribe: PendingCall<TessaroEditorTranscript> | null = null;
let pendingAnalyze: PendingCall<AIAnalysisResult> | null = null;

const msg = () => useMessages.getState();

// Whether "instrumental" may be chosen for the open song.
export const instrumentalAllowed = (t: Transcript | null) =>
  !!(t && t.tessaroSessionId && t.instrumentalState === "available" && msg().selectedFile);

// The action of a new selection: the "Effect for all…" choice, else instrumental when allowed.
export const defaultAction = (t: Transcript | null) =>
  useEditor.getState().effectForAll ?? (instrumentalAllowed(t) ? "instrumental" : "mute");

const UNSUPPORTED_DROP = "That file type isn't supported. Drop an MP3, WAV or Opus file.";

// A screen takes only what it shows: a song is opened only from the welcome screen, in front
// and idle. Elsewhere a drop is refused with a notice of why; empty when the welcome screen takes it.
export function dropRefusal(): string {
  if (!useSession.getState().signedIn) return "Sign in first, then drop your song again.";
  if (!useOnline.getState().online) return "You’re offline. Reconnect, then drop your song again.";
  if (msg().busy || msg().selectedFile) return "Finish with the song that is open, then start a New file to open another.";
  if (useUi.getState().batchOpen) return "Add songs for a batch with “Click to add audio files”.";
  return "";
}
// Nothing lies over the welcome screen (the account panel, a dialog): its keyboard shortcut counts.
export const welcomeInFront = () =>
  dropRefusal() === "" && !useUi.getState().accountOpen && !useUi.getState().ffmpegHelpOpen && !useFeedback.getState().open;
const dropsWelcome = () => {
  const refusal = dropRefusal();
  if (refusal) msg().showStatus(refusal);
  return refusal === "";
};

const RANDOM_EFFECTS = ["mute", "scratch", "reverse", "beep", "white_noise", "lowpass", "repeat"];

// A word is flagged by a completed AI review's reason, else by the word list.
export function isFlagged(s: EditorState, index: number, matched: ReadonlySet<number>, list: ReadonlySet<string>): boolean {
  const w = s.transcript?.words[index];
  if (!w) return false;
  if (s.aiStatus === "completed") return !!w.aiReason;
  if (matched.has(index)) return true;
  const n = normalizeWord(w.word);
  return n !== "" && list.has(n);
}

export const matchedNow = (t: Transcript | null) => (t ? matchedIndexes(t.words, activeWords(useWords.getState())) : []);

export function suspectedCount(s: EditorState): number {
  if (s.aiStatus === "completed") return s.transcript?.words.filter((w) => w.aiReason).length ?? 0;
  return matchedNow(s.transcript).length;
}

function withoutAiReasons(t: Transcript | null): Transcript | null {
  if (!t || !t.words.some((w) => w.aiReason)) return t;
  return {
    ...t,
    words: t.words.map((w) => {
      if (!w.aiReason) return w;
      const { aiReason: _drop, ...rest } = w;
      return rest;
    }),
  };
}

// Only the head of the file is read: the element asks the address for ranges.
async function readDuration(address: string): Promise<number> {
  const a = new Audio();
  a.preload = "metadata";
  try {
    return await new Promise<number>((resolve, reject) => {
      a.addEventListener("loadedmetadata", () => resolve(a.duration), { once: true });
      a.addEventListener("error", () => reject(new Error("Unable to read audio file metadata")), { once: true });
      a.src = address;
    });
  } finally {
    a.removeAttribute("src");
    a.load();
  }
}

function adoptWords(raw: Word[] | null): ReviewedWord[] {
  return (raw ?? []).map((w) => {
    const out: ReviewedWord = { word: w.word, start: w.start, end: w.end, confidence: w.confidence };
    if (w.needsReview !== undefined) out.needsReview = w.needsReview;
    if (w.reviewReason) out.reviewReason = w.reviewReason;
    return out;
  });
}

// The normalised text of a transcript's words, made once per transcript: a click on a word of
// a long transcript compares it with every other word.
const normalizedOf = new WeakMap<readonly ReviewedWord[], string[]>();
function normalizedWords(words: readonly ReviewedWord[]): string[] {
  let out = normalizedOf.get(words);
  if (!out) normalizedOf.set(words, (out = words.map((w) => normalizeWord(w.word))));
  return out;
}

export const useEditor = create<EditorState>((set, get) => {
  // The steps shared by the three ways of opening a song.
  const openChecked = async (path: string): Promise<void> => {
    // The song's digest is read meanwhile: a kept review spares the transcription.
    const kept = lookUpKept(path);
    msg().setLoading("Giving it a quick check...");
    const stats = await App.GetFileStats(path);
    if (!stats) throw new Error("Unable to read file stats");
    const tooBig = sizeRefusal(stats.sizeMB);
    if (tooBig) throw new Error(tooBig);
    msg().setLoading("Listening for timing...");
    const duration = await readDuration(await App.GetAudioURL(path));
    const tooLong = durationRefusal(duration);
    if (tooLong) throw new Error(tooLong);
    const recent = addRecent(get().recent, path, Date.now());
    writeRaw(KEYS.recentFiles, JSON.stringify(recent));
    set({ recent });
    get().clearEditor();
    set({ knownDuration: duration });
    usePlayer.getState().set({ duration });
    msg().selectFile(path);
    const found = await kept;
    if (msg().selectedFile !== path) return;
    if (found.review) {
      await soundsForKept(found.review);
      if (msg().selectedFile !== path) return;
      restore(found.review);
      keptSongOpened(path, found.key, found.savedAt);
      msg().setLoading("");
      return;
    }
    keptSongOpened(path, found.key, null);
    await get().transcribe();
    if (!get().transcript && !msg().errorMessage && msg().selectedFile === path) throw new Error("Transcription failed");
  };

  // The kept review becomes the edit state as it was saved; the undo history starts here.
  const restore = (r: KeptReview) => {
    transcription.next();
    review.next();
    restoringKept(
      () =>
        set({
          // The cloud session of the transcription that made it is gone: Instrumental asks
          // for a new transcription.
          transcript: { text: r.transcript.text, words: r.transcript.words, tessaroSessionId: "", instrumentalState: "restored" },
          aiStatus: r.aiStatus,
          aiError: r.aiError,
          aiRanges: r.aiRanges,
          selection: r.selection,
          dismissed: new Set(r.dismissed),
          regions: r.regions,
          defaultRegionEffect: r.defaultRegionEffect,
          effectForAll: r.effectForAll,
          activeRegionId: null,
          pendingStart: null,
          pendingEnd: null,
        }),
      r,
    );
    clearHistory();
  };

  const failOpen = (err: unknown) => {
    if (!msg().errorMessage) msg().setError(normalizeError(err));
    msg().setLoading("");
  };

  const resetReview = (keepDismissed: boolean) => {
    review.next();
    pendingAnalyze = null;
    editStep(() =>
      set((s) => ({
        aiStatus: "idle",
        aiError: "",
        aiRanges: [],
        dismissed: keepDismissed ? s.dismissed : new Set(),
        transcript: withoutAiReasons(s.transcript),
        selection: s.selection.filter((e) => e.selectionSource !== "ai"),
      })),
    );
  };

  type ReviewEnd = "completed" | "failed" | "disabled" | "stale";

  const runReview = async (t: Transcript): Promise<ReviewEnd> => {
    let settings = useSettings.getState().aiSettings;
    if (!settings) settings = await useSettings.getState().loadAISettings().catch(() => null);
    if (get().transcript !== t) return "stale";
    if (!settings) {
      set({ aiStatus: "failed", aiError: "Could not load AI settings." });
      msg().showStatus("Could not load AI settings. Database suggestions remain available.");
      return "failed";
    }
    if (!settings.enabled) return "disabled";
    const mine = review.next();
    set({ aiStatus: "analyzing", aiError: "" });
    msg().setLoading("Reviewing lyrics with AI...");
    const stale = () => !review.isCurrent(mine) || get().transcript !== t;
    try {
      if (hasUnusableWords(t.text, t.words))
        throw new Error("The transcript has missing word text. Load a corrected transcription before running AI review.");
      const words = t.words.map((w, index) => ({ index, text: w.word, start: w.start, end: w.end }));
      const apiKey = await getApiKey();
      if (stale()) return "stale";
      const excludeAlcohol = useWords.getState().excludeAlcohol && useWords.getState().alcoholExcluded !== null;
      pendingAnalyze = App.AnalyzeTranscript([apiKey, backendCloudBase(), words, matchedNow(t), excludeAlcohol]);
      const result = await pendingAnalyze;
      if (stale()) return "stale";
      pendingAnalyze = null;
      if (!result || result.reviewed !== true) throw new Error("AI did not confirm a completed review.");
      const ranges = validateRanges(result.ranges, t.words.length);
      const reasons = reasonsByIndex(ranges);
      const reviewed: Transcript = {
        ...t,
        words: t.words.map((w, i) => {
          const { aiReason: _old, ...rest } = w;
          const r = reasons.get(i);
          return r ? { ...rest, aiReason: r } : rest;
        }),
      };
      // The review's pre-selection is a step of its own: one undo takes it back.
      editStep(() =>
        set((s) => ({
          aiRanges: ranges,
          aiStatus: "completed",
          transcript: reviewed,
          selection: mergeAiFindings(s.selection, ranges, reviewed.words, s.dismissed, defaultAction(reviewed)),
        })),
      );
      return "completed";
    } catch (err) {
      if (stale()) return "stale";
      pendingAnalyze = null;
      const error = normalizeError(err);
      set((s) => ({ transcript: withoutAiReasons(s.transcript), aiStatus: "failed", aiError: error }));
      msg().showStatus(`AI review failed: ${asSentence(error)} Existing selections were kept. Database suggestions remain available.`);
      return "failed";
    }
  };

  const adopt = async (answer: TessaroEditorTranscript, mine: number, status: string) => {
    if (!transcription.isCurrent(mine)) return;
    const words = adoptWords(answer.words);
    if (hasUnusableWords(answer.text ?? "", answer.words ?? [])) throw new Error(UNUSABLE_WORDS);
    const t: Transcript = {
      text: answer.text ?? "",
      words,
      tessaroSessionId: answer.sessionId ?? "",
      instrumentalState: answer.instrumentalState ?? "",
    };
    set({ transcript: t });
    clearHistory();
    msg().showStatus(status);
    const end = await runReview(t);
    if (!transcription.isCurrent(mine)) return;
    msg().setBusy(false);
    msg().setLoading("");
    if (end === "completed") msg().showStatus("AI review complete. Review the selected words before processing.");
    else if (end === "disabled") msg().showStatus(status);
  };

  return {
    transcript: null,
    selection: [],
    dismissed: new Set(),
    knownDuration: 0,
    hoveredWord: null,
    recent: readRecentFiles(),
    aiStatus: "idle",
    aiError: "",
    aiRanges: [],
    regions: [],
    defaultRegionEffect: "mute",
    activeRegionId: null,
    pendingStart: null,
    pendingEnd: null,
    effectForAll: null,

    applyToAll: (choice, random = Math.random) =>
      editStep(() => {
        if (msg().busy || get().aiStatus === "analyzing") return;
        if (choice === "random") {
          for (const e of get().selection) get().setEntryAction(e, RANDOM_EFFECTS[Math.floor(random() * RANDOM_EFFECTS.length)]);
          return;
        }
        if (choice === "instrumental" && !instrumentalAllowed(get().transcript)) return;
        set((s) => ({ effectForAll: choice, selection: s.selection.map((e) => ({ ...e, action: choice, selectionSource: "manual" as const })) }));
      }),

    clearSelections: () =>
      editStep(() => {
        if (msg().busy) return;
        set((s) => {
          const dismissed = new Set(s.dismissed);
          for (const e of s.selection) if (e.selectionSource === "ai" || e.aiReason) dismissed.add(wordKey(e));
          return { selection: [], dismissed };
        });
        useMessages.setState({ editedReady: false });
        usePlayer.getState().stopAll();
        msg().showStatus("All selections cleared. Select words to edit by clicking on them.");
      }),

    resetEdits: () =>
      editStep(() => {
        if (msg().busy) return;
        get().clearSelections();
        set({ regions: [], activeRegionId: null, pendingStart: null, pendingEnd: null, hoveredWord: null });
        usePlayer.getState().set({ position: 0 });
        msg().showStatus("Reset to post-transcription state. Select words to edit by clicking on them.");
      }),

    selectAllSuspected: () =>
      editStep(() => {
        const s = get();
        const t = s.transcript;
        if (!t || msg().busy || s.aiStatus === "analyzing") return;
        const candidates = new Set<number>();
        if (s.aiStatus === "completed") for (const i of reasonsByIndex(s.aiRanges).keys()) candidates.add(i);
        else for (const i of matchedNow(t)) candidates.add(i);
        const selected = new Set(s.selection.map(wordKey));
        const dismissed = new Set(s.dismissed);
        const action = defaultAction(t);
        const added: SelectionEntry[] = [];
        t.words.forEach((w, i) => {
          const key = wordKey(w);
          if (!candidates.has(i) || selected.has(key)) return;
          selected.add(key);
          dismissed.delete(key);
          added.push(entryOf(w, action, "manual"));
        });
        if (added.length === 0) return;
        set({ selection: [...s.selection, ...added], dismissed });
        msg().showStatus(
          s.aiStatus === "completed"
            ? "All AI-detected words have been added to your selection."
            : "All suspected database matches have been added to your selection.",
        );
      }),
    jumpTarget: null,

    undo: () => {
      if (!get().transcript || msg().busy || get().aiStatus === "analyzing") return;
      if (undoEdit()) msg().showStatus("Edit undone.");
    },
    redo: () => {
      if (!get().transcript || msg().busy || get().aiStatus === "analyzing") return;
      if (redoEdit()) msg().showStatus("Edit redone.");
    },

    openByDialog: async () => {
      msg().dismissError();
      msg().setLoading("Picking your track...");
      try {
        const path = await App.SelectAudioFile();
        if (!path) {
          msg().setLoading("");
          return;
        }
        await openChecked(path);
      } catch (err) {
        failOpen(err);
      }
    },

    openPath: async (path, from) => {
      msg().dismissError();
      msg().setLoading("Loading dropped file...");
      try {
        await openChecked(path);
      } catch (err) {
        failOpen(err);
        if (from === "recent" && msg().selectedFile !== path) get().removeRecentFile(path);
      }
    },

    dropFiles: (paths) => {
      const song = paths.find(isSupportedSong);
      if (!song) {
        msg().setError(UNSUPPORTED_DROP);
        return;
      }
      void get().openPath(song, "drop");
    },

    uploadProgress: null,
    dropInPage: async (files) => {
      // The window's drop hook delivers the paths itself ("files:dropped").
      if (bridge().transport.kind !== "http" || files.length === 0 || !dropsWelcome() || get().uploadProgress !== null) return;
      const song = files.find((f) => isSupportedSong(f.name));
      if (!song) {
        msg().setError(UNSUPPORTED_DROP);
        return;
      }
      // The same refusal the opening gives, before any byte is sent.
      const tooBig = sizeRefusal(song.size / 1048576);
      if (tooBig) {
        msg().setError(tooBig);
        return;
      }
      msg().dismissError();
      msg().setLoading(`Uploading ${song.name}…`);
      set({ uploadProgress: 0 });
      let path: string;
      try {
        path = await uploadFile(song, (f) => set({ uploadProgress: f }));
      } catch (err) {
        failOpen(err);
        return;
      } finally {
        set({ uploadProgress: null });
      }
      await get().openPath(path, "drop");
    },

    transcribe: async () => {
      const file = msg().selectedFile;
      if (!file) {
        msg().setError("Please select a file first");
        return;
      }
      const mine = transcription.next();
      msg().setBusy(true);
      msg().setLoading("Getting things ready...");
      let off: (() => void) | null = null;
      let sessionId = "";
      try {
        const apiKey = await getApiKey();
        if (!transcription.isCurrent(mine)) return;
        msg().setLoading("Transcribing with Tessaro…");
        off = on("transcription:status", (text) => {
          if (transcription.isCurrent(mine) && typeof text === "string") msg().setLoading(text);
        });
        const call = App.TranscribeWithTessaro([file, apiKey, backendCloudBase(), longestSongMinutes(useSession.getState().subscription)]);
        pendingTranscribe = call;
        let answer: TessaroEditorTranscript;
        try {
          answer = await call;
        } finally {
          off();
          off = null;
          if (pendingTranscribe === call) pendingTranscribe = null;
        }
        if (!answer) throw new Error("No transcription result received.");
        sessionId = answer.sessionId ?? "";
        if (!transcription.isCurrent(mine)) return;
        void useSession.getState().loadBilling().catch(() => {});
        await adopt(answer, mine, "Transcription complete. Select words to edit by clicking on them.");
      } catch (err) {
        if (!transcription.isCurrent(mine)) return;
        logLine("Tessaro transcription failed");
        const message = normalizeError(err);
        msg().setError(transcriptionErrorText(message));
        if (/ffmpeg not found/i.test(message)) useUi.getState().setFfmpegHelpOpen(true);
        msg().setBusy(false);
        msg().setLoading("");
      } finally {
        off?.();
        if (sessionId && sessionId !== get().transcript?.tessaroSessionId)
          App.CloseEditorInstrumentalSession(sessionId).catch(() => {});
      }
    },

    runReviewOnDemand: async () => {
      const t = get().transcript;
      if (!t || msg().busy) return;
      msg().setBusy(true);
      const end = await runReview(t);
      if (end === "stale") return;
      msg().setBusy(false);
      msg().setLoading("");
      if (end === "completed") msg().showStatus(`AI review complete. ${wordsCount(rangeLengthSum(get().aiRanges))} flagged.`);
    },

    transcribeAgain: async () => {
      const path = msg().selectedFile;
      if (!path || msg().busy) return;
      // Without a transcript nothing is written: the kept review stays on disk until the new
      // transcript replaces it, so a failed transcription loses nothing.
      review.next();
      pendingAnalyze = null;
      set({
        transcript: null,
        aiStatus: "idle",
        aiError: "",
        aiRanges: [],
        selection: [],
        dismissed: new Set(),
        regions: [],
        activeRegionId: null,
        pendingStart: null,
        pendingEnd: null,
      });
      clearHistory();
      keptSongOpened(path, useKept.getState().key, null);
      await get().transcribe();
    },

    skipReview: () => {
      if (get().aiStatus !== "analyzing") return;
      const call = pendingAnalyze;
      pendingAnalyze = null;
      resetReview(false);
      msg().setBusy(false);
      msg().setLoading("");
      msg().showStatus(
        "AI review skipped. Standard database detections remain available; only AI’s extra context-aware review was skipped.",
      );
      call?.cancel();
    },

    setFlagAlcohol: async (flag) => {
      const words = useWords.getState();
      const current = !(words.excludeAlcohol && words.alcoholExcluded !== null);
      const t = get().transcript;
      if (flag === current || !t || msg().busy) return;
      msg().setBusy(true);
      msg().setLoading("Updating lyric checks…");
      if (!flag) {
        try {
          await words.loadAlcoholExcluded();
        } catch (err) {
          msg().setBusy(false);
          msg().setLoading("");
          msg().showStatus(normalizeError(err));
          return;
        }
      }
      if (get().transcript !== t) return;
      useWords.getState().setExcludeAlcohol(!flag);
      resetReview(true);
      msg().setBusy(false);
      msg().setLoading("");
      msg().showStatus("Lyric checks updated. Manual selections were kept.");
      await get().runReviewOnDemand();
    },

    wordClick: (index, single) =>
      editStep(() => {
        const s = get();
        const t = s.transcript;
        const w = t?.words[index];
        if (!t || !w || msg().busy || s.aiStatus === "analyzing") return;
        const norm = normalizeWord(w.word);
        const action = defaultAction(t);
        const dismissed = new Set(s.dismissed);
        const fromAi = (e: SelectionEntry) => e.selectionSource === "ai" || !!e.aiReason;
        if (single) {
          const same = s.selection.filter(
            (e) => normalizeWord(e.word) === norm && Math.abs(e.start - w.start) <= 0.1 && Math.abs(e.end - w.end) <= 0.1,
          );
          if (same.length) {
            if (fromAi(same[0])) dismissed.add(wordKey(same[0]));
            set({ selection: s.selection.filter((e) => !same.includes(e)), dismissed });
          } else {
            dismissed.delete(wordKey(w));
            set({ selection: [...s.selection, entryOf(w, action, "manual")], dismissed });
          }
          return;
        }
        const same = s.selection.filter((e) => normalizeWord(e.word) === norm);
        if (same.length) {
          for (const e of same) if (fromAi(e)) dismissed.add(wordKey(e));
          set({ selection: s.selection.filter((e) => !same.includes(e)), dismissed });
          return;
        }
        const norms = normalizedWords(t.words);
        const added = t.words.filter((_, i) => norms[i] === norm).map((x) => entryOf(x, action, "manual"));
        for (const e of added) dismissed.delete(wordKey(e));
        set({ selection: [...s.selection, ...added], dismissed });
      }),

    removeEntry: (entry) => {
      const t = get().transcript;
      if (!t) return;
      const i = t.words.findIndex((w) => wordKey(w) === wordKey(entry));
      if (i >= 0) get().wordClick(i, false);
    },

    setEntryAction: (entry, action) =>
      editStep(() => {
        if (msg().busy) return;
        if (action === "instrumental" && !instrumentalAllowed(get().transcript)) return;
        const key = wordKey(entry);
        set((s) => {
          const dismissed = new Set(s.dismissed);
          dismissed.delete(key);
          return {
            selection: s.selection.map((e) => (wordKey(e) === key ? { ...e, action, selectionSource: "manual" as const } : e)),
            dismissed,
          };
        });
      }),

    jumpTo: (entry) => set((s) => ({ jumpTarget: { key: wordKey(entry), serial: (s.jumpTarget?.serial ?? 0) + 1 } })),
    setHovered: (hoveredWord) => set({ hoveredWord }),

    removeRecentFile: (path) => {
      const recent = removeRecent(get().recent, path);
      writeRaw(KEYS.recentFiles, JSON.stringify(recent));
      set({ recent });
    },
    clearRecent: () => {
      writeRaw(KEYS.recentFiles, "[]");
      set({ recent: [] });
    },

    newFile: () => {
      // What is pending for the song being left is written first.
      void keptSongLeft();
      transcription.next();
      const call = pendingTranscribe;
      pendingTranscribe = null;
      call?.cancel();
      // Leaving the song ends its instrumental session: the pieces on disk and any cloud work
      // belong to the transcript that is being dropped.
      const session = get().transcript?.tessaroSessionId ?? "";
      if (session) App.CloseEditorInstrumentalSession(session).catch(() => {});
      resetReview(false);
      usePlayer.getState().reset();
      set({
        selection: [],
        regions: [],
        activeRegionId: null,
        pendingStart: null,
        pendingEnd: null,
        transcript: null,
        hoveredWord: null,
        knownDuration: 0,
        jumpTarget: null,
      });
      clearHistory();
      useMessages.setState({ statusMessage: "" });
      msg().resetEditor();
    },

    clearEditor: () => {
      get().newFile();
      useWords.getState().setExcludeAlcohol(false);
      set({ effectForAll: null });
    },
  };
});

connectHistory(
  () => {
    const s = useEditor.getState();
    return {
      selection: s.selection,
      dismissed: s.dismissed,
      regions: s.regions,
      defaultRegionEffect: s.defaultRegionEffect,
      effectForAll: s.effectForAll,
      activeRegionId: s.activeRegionId,
    };
  },
  (h) => useEditor.setState({ ...h, activeRegionId: h.regions.some((r) => r.id === h.activeRegionId) ? h.activeRegionId : null }),
);

// Songs from the command line or a later launch wait until the welcome screen can take them
// (signed in, nothing open); the newest launch's songs replace any still waiting.
let launchQueue: string[] | null = null;
export function openLaunchFiles(): void {
  if (launchQueue === null) launchQueue = launchFiles();
  if (launchQueue.length === 0) return;
  const refusal = dropRefusal();
  if (refusal) {
    if (useSession.getState().signedIn) msg().showStatus(refusal);
    return;
  }
  const paths = launchQueue;
  launchQueue = [];
  useEditor.getState().dropFiles(paths);
}

connectKept(() => useEditor.getState());
// Every change of what is kept is written within a second.
useEditor.subscribe((now, before) => {
  if (
    now.transcript !== before.transcript ||
    now.selection !== before.selection ||
    now.dismissed !== before.dismissed ||
    now.regions !== before.regions ||
    now.defaultRegionEffect !== before.defaultRegionEffect ||
    now.effectForAll !== before.effectForAll ||
    now.aiStatus !== before.aiStatus
  )
    keptChanged();
});

// The drop hook of the desktop window delivers paths; they count only on the welcome screen
// while nothing runs.
let dropsWired = false;
export function wireDrops(): void {
  if (dropsWired) return;
  dropsWired = true;
  on("files:open", (paths) => {
    if (!Array.isArray(paths) || paths.length === 0) return;
    launchQueue = paths.filter((p): p is string => typeof p === "string");
    openLaunchFiles();
  });
  on("files:dropped", (paths) => {
    if (!dropsWelcome() || !Array.isArray(paths)) return;
    useEditor.getState().dropFiles(paths.filter((p): p is string => typeof p === "string"));
  });
  // In a browser a file dropped where nothing takes it would replace the page with itself.
  if (bridge().transport.kind === "http" && typeof window !== "undefined") {
    const keep = (e: DragEvent) => {
      if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
    };
    window.addEventListener("dragover", keep);
    window.addEventListener("drop", (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes("Files")) return;
      // The welcome screen's drop target took it already; anywhere else the drop is refused.
      if (!e.defaultPrevented) msg().showStatus(dropRefusal() || "Drop your song on the welcome screen to open it.");
      e.preventDefault();
    });
  }
}

export { distinctFlagged };
