// Who we are and whether FFmpeg is there: asked once, when the main frame is first built.
import { create } from "zustand";
import { App } from "../bridge/methods";
import type { AppInfo, FfmpegStatus } from "../bridge/types";

interface AppInfoState {
  info: AppInfo | null;
  ffmpeg: FfmpegStatus | null;
  asked: boolean;
  ask: () => void;
}

const notFound: FfmpegStatus = { found: false, path: "", version: "" };

export const useAppInfo = create<AppInfoState>((set, get) => ({
  info: null,
  ffmpeg: null,
  asked: false,
  ask: () => {
    if (get().asked) return;
    set({ asked: true });
    App.GetAppInfo().then(
      (info) => set({ info }),
      (err: unknown) => console.warn("[app] GetAppInfo failed", err),
    );
    App.FfmpegStatus().then(
      (ffmpeg) => set({ ffmpeg: ffmpeg ?? notFound }),
      () => set({ ffmpeg: notFound }),
    );
  },
}));
