// The application update: the check at start and by hand, and opening the download.
import { create } from "zustand";
import { bridge } from "../bridge/bridge";
import { App } from "../bridge/methods";
import type { AppUpdate } from "../bridge/types";
import { pageAddress } from "../config";
import { useSettings } from "./settings";

export type UpdateStatus = "idle" | "checking" | "available" | "current" | "check-error";

interface UpdateState {
  status: UpdateStatus;
  update: AppUpdate | null;
  openError: boolean;
  opening: boolean;
  check: (manual: boolean) => Promise<void>;
  openDownload: () => Promise<void>;
}

export const useAppUpdate = create<UpdateState>((set, get) => ({
  status: "idle",
  update: null,
  openError: false,
  opening: false,
  check: async (manual) => {
    const s = get();
    if (s.status === "checking" || s.opening) return;
    if (!manual && !useSettings.getState().checkUpdatesOnStartup) return;
    set({ status: "checking" });
    try {
      const update = await App.CheckForAppUpdate();
      // The start-up setting may have been turned off while the check ran: then its result
      // is not wanted.
      if (update && update.version && (manual || useSettings.getState().checkUpdatesOnStartup)) {
        set({ status: "available", update, openError: false });
      } else {
        set({ status: manual ? "current" : "idle" });
      }
    } catch {
      set({ status: manual ? "check-error" : "idle" });
    }
  },
  openDownload: async () => {
    const { status, update, opening } = get();
    if (status !== "available" || !update || opening) return;
    set({ opening: true });
    try {
      await bridge().openURL(pageAddress(update.downloadUrl));
      set({ openError: false });
    } catch {
      set({ openError: true });
    } finally {
      set({ opening: false });
    }
  },
}));
