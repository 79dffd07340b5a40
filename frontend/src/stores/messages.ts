// The message state every screen shares: error banner, status notice, loading text, busy flag,
// and which files the editor works on.
import { create } from "zustand";
import { upgradeHint } from "../lib/upgrade";
import { useSession } from "./session";

export const STATUS_MS = 4000;
export const STATUS_UPGRADE_MS = 9000;

interface MessageState {
  errorMessage: string;
  statusMessage: string;
  statusSerial: number;
  loadingMessage: string;
  busy: boolean;
  selectedFile: string | null;
  editedOutputPath: string | null;
  editedReady: boolean;
  setError: (message: string) => void;
  dismissError: () => void;
  showStatus: (message: string) => void;
  setLoading: (message: string) => void;
  setBusy: (busy: boolean) => void;
  selectFile: (path: string | null) => void;
  // As when starting a new file: nothing selected, nothing rendered, nothing running.
  resetEditor: () => void;
}

let statusTimer: ReturnType<typeof setTimeout> | undefined;

export const useMessages = create<MessageState>((set, get) => ({
  errorMessage: "",
  statusMessage: "",
  statusSerial: 0,
  loadingMessage: "",
  busy: false,
  selectedFile: null,
  editedOutputPath: null,
  editedReady: false,
  setError: (errorMessage) => set({ errorMessage }),
  dismissError: () => set({ errorMessage: "" }),
  showStatus: (statusMessage) => {
    // A newer message restarts the timer.
    clearTimeout(statusTimer);
    const serial = get().statusSerial + 1;
    set({ statusMessage, statusSerial: serial });
    if (!statusMessage) return;
    const ms = upgradeHint(statusMessage, useSession.getState().subscription?.tier) ? STATUS_UPGRADE_MS : STATUS_MS;
    statusTimer = setTimeout(() => {
      if (get().statusSerial === serial) set({ statusMessage: "" });
    }, ms);
  },
  setLoading: (loadingMessage) => set({ loadingMessage }),
  setBusy: (busy) => set({ busy }),
  selectFile: (selectedFile) => set({ selectedFile, editedOutputPath: null, editedReady: false }),
  resetEditor: () =>
    set({ selectedFile: null, editedOutputPath: null, editedReady: false, busy: false, loadingMessage: "", errorMessage: "" }),
}));
