// The batch screen's own player for finished outputs: one media element, the row it plays, and
// a load counter so that only the newest press acts.
import { create } from "zustand";
import { App } from "../bridge/methods";
import { normalizeError } from "../lib/errors";
import { Generation } from "../lib/generation";

export type RowPlayState = "idle" | "playing" | "paused";

interface RowPlayerState {
  row: number | null;
  state: RowPlayState;
  position: number;
  duration: number | null;
  // Plays, pauses or resumes the row's output; rejects with the text to show.
  press: (row: number, output: string) => Promise<void>;
  seek: (seconds: number) => void;
  release: () => void;
}

const loads = new Generation();
let media: HTMLAudioElement | null = null;

const idle = { row: null, state: "idle" as const, position: 0, duration: null };

export const useRowPlayer = create<RowPlayerState>((set, get) => {
  const element = (): HTMLAudioElement => {
    if (media) return media;
    const m = new Audio();
    m.preload = "auto";
    const known = (d: number) => (Number.isFinite(d) && d > 0 ? d : null);
    m.addEventListener("loadedmetadata", () => set({ duration: known(m.duration) }));
    m.addEventListener("durationchange", () => set({ duration: known(m.duration) }));
    m.addEventListener("timeupdate", () => set({ position: m.currentTime }));
    m.addEventListener("ended", () => set((s) => ({ state: "paused", position: s.duration ?? m.currentTime })));
    media = m;
    return m;
  };

  const reset = () => {
    loads.next();
    if (media) {
      media.pause();
      media.removeAttribute("src");
      media.load();
    }
    set(idle);
  };

  return {
    ...idle,
    press: async (row, output) => {
      const s = get();
      const m = element();
      if (s.row === row && s.state === "playing") {
        m.pause();
        set({ state: "paused" });
        return;
      }
      if (s.row === row && s.state === "paused" && s.duration !== null) {
        if (s.position >= s.duration - 0.05) m.currentTime = 0;
        try {
          await m.play();
          set({ state: "playing" });
        } catch (err) {
          reset();
          throw new Error(`Failed to play edited audio: ${normalizeError(err)}`);
        }
        return;
      }
      const mine = loads.next();
      m.pause();
      set({ row, state: "paused", position: 0, duration: null });
      try {
        const address = await App.GetAudioURL(output);
        if (!loads.isCurrent(mine)) return;
        m.src = address;
        await m.play();
        if (!loads.isCurrent(mine)) return;
        set({ state: "playing" });
      } catch (err) {
        if (!loads.isCurrent(mine)) return;
        reset();
        throw new Error(`Failed to play edited audio: ${normalizeError(err)}`);
      }
    },
    seek: (seconds) => {
      if (!media || get().duration === null) return;
      media.currentTime = seconds;
      set({ position: seconds });
    },
    release: reset,
  };
});
