// Playback state of the editor and every way of listening: the original or edited track, one
// word or manual region with its effect and context (preview.ts), one transcript line.
import { create } from "zustand";
import { normalizeError } from "../lib/errors";
import { logLine } from "../lib/log";
import { player } from "../player/audioPlayer";
import { useMessages } from "./messages";

export type Track = "original" | "edited";

interface PlayerState {
  playing: boolean;
  playingTrack: Track | null;
  activeTrack: Track;
  position: number;
  duration: number;
  volume: number;
  zoom: number;
  waveformError: string;
  waveformReady: boolean;
  playingLine: string | null;
  set: (patch: Partial<PlayerState>) => void;
  playOriginal: () => Promise<void>;
  playEdited: () => Promise<void>;
  // The track toggle: plays the chosen take at the position the other one had.
  selectTrack: (track: Track) => Promise<void>;
  togglePlay: () => Promise<void>;
  playWord: (w: { start: number; end: number }) => Promise<void>;
  playLine: (id: string, start: number, end: number) => Promise<void>;
  playRegion: (r: { start: number; end: number }) => Promise<void>;
  stopAll: () => void;
  reset: () => void;
}

// The preview reads the edit (editor, sounds), whose stores read this one as they load: fetched
// when first used, so no store module waits on another that is still loading.
const preview = () => import("./preview");

let lineCounter = 0;
let regionCounter = 0;

// Keeps position, duration and the playing flag in step with the element heard; the other
// take's element reports nothing while it waits.
let following = false;
function follow(set: (p: Partial<PlayerState>) => void, get: () => PlayerState): void {
  if (following) return;
  following = true;
  for (const m of player().elements()) {
    const heard = (fn: () => void) => () => {
      if (player().media === m) fn();
    };
    m.addEventListener("timeupdate", heard(() => set({ position: m.currentTime })));
    m.addEventListener(
      "durationchange",
      heard(() => {
        if (Number.isFinite(m.duration) && m.duration > 0) set({ duration: m.duration });
      }),
    );
    m.addEventListener("play", heard(() => set({ playing: true })));
    m.addEventListener("pause", heard(() => set({ playing: false })));
    m.addEventListener("ended", heard(() => set({ playing: false, playingTrack: null })));
    m.addEventListener(
      "error",
      heard(() => {
        if (get().playingTrack === "edited") {
          useMessages.getState().setError(`Error playing audio: ${m.error?.message || "Unknown error"}`);
          set({ playing: false, playingTrack: null });
        }
      }),
    );
  }
}

// What the element now heard says of its position and length.
function fromElement(get: () => PlayerState): Partial<PlayerState> {
  const m = player().media;
  return { position: m.currentTime, duration: Number.isFinite(m.duration) && m.duration > 0 ? m.duration : get().duration };
}

const initial = {
  playing: false,
  playingTrack: null,
  position: 0,
  duration: 0,
  waveformError: "",
  waveformReady: false,
  playingLine: null,
} as const;

export const usePlayer = create<PlayerState>((set, get) => ({
  ...initial,
  activeTrack: "original",
  volume: 1,
  zoom: 0,
  set: (patch) => set(patch),

  playOriginal: async () => {
    follow(set, get);
    const p = player();
    if (get().playingTrack === "original" && get().playing) {
      p.pause();
      set({ playingTrack: null, playing: false });
      return;
    }
    try {
      const file = useMessages.getState().selectedFile;
      if (!file) throw new Error("No audio file loaded");
      // No stop first: a paused take resumes where it was, and the other take takes over there.
      set({ playingTrack: "original", activeTrack: "original", playingLine: null });
      if (!(await p.setSource(file))) return;
      useMessages.getState().dismissError();
      p.setVolume(get().volume);
      set(fromElement(get));
      await p.play();
      set({ playing: true });
    } catch (err) {
      set({ playing: false, playingTrack: null });
      useMessages.getState().setError(`Error playing original audio: ${normalizeError(err)}`);
    }
  },

  playEdited: async () => {
    follow(set, get);
    const p = player();
    if (get().playingTrack === "edited" && get().playing) {
      p.pause();
      return;
    }
    const path = useMessages.getState().editedOutputPath;
    if (!path) {
      useMessages.getState().setError("No edited audio file available");
      return;
    }
    try {
      set({ playingTrack: "edited", activeTrack: "edited", playingLine: null });
      logLine(`[audio] Play Edited: loading ${path}`);
      if (!(await p.setSource(path))) {
        logLine("[audio] Play Edited: load superseded, not playing");
        return;
      }
      set(fromElement(get));
      p.setVolume(get().volume);
      await p.play();
      set({ playing: true });
    } catch (err) {
      set({ playing: false, playingTrack: null });
      useMessages.getState().setError(`Error playing audio: ${normalizeError(err)}`);
    }
  },

  selectTrack: async (track) => {
    follow(set, get);
    const s = get();
    if (track === "edited" && !useMessages.getState().editedReady) return;
    // The toggle plays the chosen take unless it already plays; the take comes in where the
    // other one was, so a comparison never starts again from the top.
    if (s.playing && s.playingTrack === track) return;
    await (track === "edited" ? s.playEdited : s.playOriginal)();
  },

  togglePlay: async () => {
    const { playing, activeTrack } = get();
    if (playing) {
      player().pause();
      set({ playing: false });
      return;
    }
    const m = useMessages.getState();
    if (m.editedReady && activeTrack === "edited") await get().playEdited();
    else if (m.selectedFile) await get().playOriginal();
  },

  // The word with its effect: a few seconds around it rendered by the engine (preview.ts).
  playWord: async (w) => {
    lineCounter += 1;
    regionCounter += 1;
    set({ playingLine: null, playingTrack: null });
    await (await preview()).playPreview(w, get().volume, "word");
  },

  playLine: async (id, start, end) => {
    follow(set, get);
    if (get().playingLine === id) {
      player().pause();
      set({ playingLine: null });
      return;
    }
    const mine = ++lineCounter;
    set({ playingLine: id });
    try {
      if (!(await player().waitUntilReady()) || mine !== lineCounter) return;
      await player().playRange(start, end);
    } catch (err) {
      useMessages.getState().setError(`Error playing line: ${normalizeError(err)}`);
    } finally {
      if (mine === lineCounter && get().playingLine === id) set({ playingLine: null });
    }
  },

  // The manual region with its effect, heard as a word is.
  playRegion: async (r) => {
    lineCounter += 1;
    regionCounter += 1;
    set({ playingLine: null, playingTrack: null });
    await (await preview()).playPreview(r, get().volume, "manual region");
  },

  stopAll: () => {
    void preview().then((p) => p.stopPreview());
    player().stop();
    set({ playing: false, playingTrack: null, playingLine: null, position: 0 });
  },

  reset: () => {
    void preview().then((p) => p.stopPreview());
    lineCounter += 1;
    regionCounter += 1;
    player().release();
    set({ ...initial, activeTrack: "original" });
  },
}));
