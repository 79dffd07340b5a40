// The sound library, the chosen replacement sound with its volume, and the preview. Library
// operations run one at a time under the working flag, which also holds exports back.
import { create } from "zustand";
import { App } from "../bridge/methods";
import type { CustomSound } from "../bridge/types";
import { normalizeError } from "../lib/errors";
import { DEFAULT_SOUND_VOLUME } from "../lib/sounds";
import { player } from "../player/audioPlayer";
import { usePlayer } from "./player";

interface SoundsState {
  library: CustomSound[];
  chosenId: string;
  volume: number;
  working: boolean;
  error: string;
  notice: string;
  confirmRemove: boolean;
  previewing: boolean;
  // Whether the panel is expanded; kept while the application runs, so a user who folded it
  // away does not see it unfold with every song.
  panelOpen: boolean;
  setPanelOpen: (open: boolean) => void;
  choose: (id: string) => void;
  setVolume: (v: number) => void;
  setConfirmRemove: (open: boolean) => void;
  load: () => Promise<void>;
  importSound: () => Promise<void>;
  remove: () => Promise<void>;
  togglePreview: () => Promise<void>;
  stopPreview: () => void;
  // Shows what "Use for selection" did; the editor applies the sound itself.
  applied: () => void;
}

let preview: HTMLAudioElement | null = null;
let followingPlayer = false;
// The editor starting to play ends a preview. Wired at the first preview rather than when this
// module loads: the stores import one another, and the player's may not exist yet then.
function followPlayer() {
  if (followingPlayer) return;
  followingPlayer = true;
  usePlayer.subscribe((now, before) => {
    if (now.playing && !before.playing) useSounds.getState().stopPreview();
  });
}
let previewCounter = 0;

export const useSounds = create<SoundsState>((set, get) => {
  const run = async (op: () => Promise<void>) => {
    if (get().working) return;
    set({ working: true, error: "", notice: "" });
    try {
      await op();
    } catch (err) {
      set({ error: normalizeError(err) });
    } finally {
      set({ working: false });
    }
  };

  const reload = async () => set({ library: (await App.ListCustomSounds()) ?? [] });

  return {
    library: [],
    chosenId: "",
    volume: DEFAULT_SOUND_VOLUME,
    working: false,
    error: "",
    notice: "",
    confirmRemove: false,
    previewing: false,
    panelOpen: false, // folded: it opens over the transcript, not above it
    setPanelOpen: (panelOpen) => {
      if (!panelOpen) get().stopPreview();
      set({ panelOpen });
    },

    choose: (chosenId) => {
      get().stopPreview();
      set({ chosenId, confirmRemove: false, notice: "" });
    },
    setVolume: (volume) => {
      set({ volume });
      if (preview) preview.volume = volume;
    },
    setConfirmRemove: (confirmRemove) => set({ confirmRemove }),

    load: () => run(reload),

    importSound: () => {
      get().stopPreview();
      set({ confirmRemove: false });
      return run(async () => {
        const sound = await App.ImportCustomSound();
        if (!sound) return;
        await reload();
        set({
          chosenId: sound.id,
          notice: `“${sound.name}” imported and chosen. Select words or a manual region, then choose “Use for selection”.`,
        });
      });
    },

    remove: () => {
      get().stopPreview();
      const id = get().chosenId;
      return run(async () => {
        try {
          await App.DeleteCustomSound(id);
        } finally {
          set({ confirmRemove: false });
        }
        set({ chosenId: "" });
        await reload();
        set({ notice: "Sound removed. Scratch edits now use the built-in sound." });
      });
    },

    togglePreview: async () => {
      followPlayer();
      if (get().previewing) {
        get().stopPreview();
        return;
      }
      const mine = ++previewCounter;
      try {
        const address = await App.GetCustomSoundAudio(get().chosenId);
        if (mine !== previewCounter) return;
        player().pause();
        usePlayer.getState().set({ playing: false, playingTrack: null });
        const el = new Audio(address);
        el.volume = get().volume;
        el.addEventListener("ended", () => {
          if (preview === el) get().stopPreview();
        });
        el.addEventListener("error", () => {
          if (preview !== el) return;
          get().stopPreview();
          set({ error: "Could not preview this clip. Try importing it again." });
        });
        preview = el;
        set({ previewing: true, error: "" });
        await el.play();
      } catch (err) {
        if (mine !== previewCounter) return;
        get().stopPreview();
        set({ error: normalizeError(err) });
      }
    },

    stopPreview: () => {
      previewCounter += 1;
      const el = preview;
      preview = null;
      el?.pause();
      if (get().previewing) set({ previewing: false });
    },

    applied: () => {
      get().stopPreview();
      set({ notice: "Applied to your selection. Click “Process edits” to hear the result.", error: "" });
    },
  };
});
