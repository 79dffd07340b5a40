// Each song's review kept on disk by the backend: the open song's key (its content's digest),
// the saver that writes the edit state at most a second after each change, the restored
// notice, and the list of kept songs for the recent list and Settings. The editor store
// connects itself (connectKept) and calls in when a song is opened or left.
import { create } from "zustand";
import { App } from "../bridge/methods";
import type { KeptReviewMeta } from "../bridge/types";
import { normalizeError } from "../lib/errors";
import { keptDocument, KeptSaver, readKeptReview, type KeptReview, type KeptSource } from "../lib/keptReview";
import { logLine } from "../lib/log";
import { useSounds } from "./sounds";
import { useWords } from "./words";

interface KeptState {
  // The open song's key and path; empty when no song is open or its key could not be read.
  key: string;
  path: string;
  // When the open song's review was restored from disk: the time it had been saved.
  restoredAt: number | null;
  // The kept songs, saved most recently first; null until first asked.
  reviews: KeptReviewMeta[] | null;
  totalBytes: number;
  maxTotalBytes: number;
  error: string;
  refresh: () => Promise<void>;
  dismissRestored: () => void;
  forgetSong: () => Promise<void>;
  forgetAll: () => Promise<void>;
}

let source: (() => KeptSource) | null = null;

const saver = new KeptSaver<{ path: string; review: KeptReview }>(
  async (key, doc) => {
    const meta = await App.SaveKeptReview(key, doc.path, doc.review);
    // The recent list learns of the song without asking the backend again.
    if (meta) useKept.setState((s) => ({ reviews: s.reviews && [meta, ...s.reviews.filter((r) => r.key !== meta.key)] }));
  },
  (err) => logLine(`[kept] edits not saved: ${normalizeError(err)}`),
);

export const useKept = create<KeptState>((set, get) => ({
  key: "",
  path: "",
  restoredAt: null,
  reviews: null,
  totalBytes: 0,
  maxTotalBytes: 0,
  error: "",

  refresh: async () => {
    try {
      const info = await App.KeptReviewsInfo();
      set({ reviews: info.reviews ?? [], totalBytes: info.totalBytes, maxTotalBytes: info.maxTotalBytes, error: "" });
    } catch (err) {
      logLine(`[kept] list not read: ${normalizeError(err)}`);
    }
  },

  dismissRestored: () => set({ restoredAt: null }),

  forgetSong: async () => {
    const key = get().key;
    if (!key) return;
    saver.cancel();
    try {
      await App.ForgetKeptReview(key);
      // Edits made from now on are kept again; only what was kept so far is forgotten.
      set({ restoredAt: null, error: "" });
    } catch (err) {
      set({ error: `Could not forget this song’s edits: ${normalizeError(err)}` });
    }
    await get().refresh();
  },

  forgetAll: async () => {
    saver.cancel();
    try {
      await App.ForgetAllKeptReviews();
      set({ restoredAt: null, error: "" });
    } catch (err) {
      set({ error: `Could not forget the kept edits: ${normalizeError(err)}` });
    }
    await get().refresh();
  },
}));

export function connectKept(read: () => KeptSource): void {
  source = read;
}

// The state to keep now, read when it is written; the snapshot is taken at once, so a write
// after the song was left still writes that song's edits.
function snapshot(): (() => { path: string; review: KeptReview }) | null {
  if (!source) return null;
  const e = source();
  const path = useKept.getState().path;
  const { chosenId, volume } = useSounds.getState();
  const alcohol = useWords.getState().excludeAlcohol;
  if (!e.transcript) return null;
  return () => ({ path, review: keptDocument(e, { id: chosenId, volume }, alcohol)! });
}

// Restoring sets the edit state, which is no change to write back.
let restoring = false;

// An edit of the open song: written within a second.
export function keptChanged(): void {
  const key = useKept.getState().key;
  if (!key || restoring) return;
  const doc = snapshot();
  if (doc) saver.schedule(key, doc);
}

// The song's key and its kept review, if any; looked up while the song is checked.
export async function lookUpKept(path: string): Promise<{ key: string; review: KeptReview | null; savedAt: number }> {
  try {
    const found = await App.LoadKeptReview(path);
    const review = found.review === null ? null : readKeptReview(found.review);
    if (found.review !== null && !review) logLine("[kept] kept review not in a form this editor reads; transcribing instead");
    return { key: found.key, review, savedAt: found.savedAt ?? 0 };
  } catch (err) {
    // Without its key the song's edits are not kept, but it opens as ever.
    logLine(`[kept] no key for the song: ${normalizeError(err)}`);
    return { key: "", review: null, savedAt: 0 };
  }
}

export function keptSongOpened(path: string, key: string, restoredAt: number | null): void {
  useKept.setState({ key, path, restoredAt });
}

// The sound library, read when the review names a sound it does not list yet.
export async function soundsForKept(review: KeptReview): Promise<void> {
  const sounds = useSounds.getState();
  if (review.sound.id && !sounds.library.some((s) => s.id === review.sound.id)) await sounds.load();
}

// Sets the restored state through `apply` without writing it back, and the chosen sound with it
// (when the library still has it).
export function restoringKept(apply: () => void, review: KeptReview): void {
  restoring = true;
  try {
    apply();
    const sounds = useSounds.getState();
    if (review.sound.id === "" || sounds.library.some((s) => s.id === review.sound.id)) sounds.choose(review.sound.id);
    sounds.setVolume(review.sound.volume);
    useWords.getState().setExcludeAlcohol(review.excludeAlcohol && useWords.getState().alcoholExcluded !== null);
  } finally {
    restoring = false;
  }
}

// Leaving the song (New file, another song, the window closing): what is pending is written now.
export function keptSongLeft(): Promise<void> {
  const done = saver.flush();
  useKept.setState({ key: "", path: "", restoredAt: null });
  return done;
}

export const flushKept = () => saver.flush();

// Another sound or volume is an edit of the open song too.
useSounds.subscribe((now, before) => {
  if (now.chosenId !== before.chosenId || now.volume !== before.volume) keptChanged();
});

// A closing window or a page put away writes what is pending while it still can.
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => void saver.flush());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void saver.flush();
  });
}
