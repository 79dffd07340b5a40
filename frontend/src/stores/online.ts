// Whether the browser reports a network, watched from start to exit.
import { create } from "zustand";

export const ONLINE_POLL_MS = 30_000;

interface OnlineState {
  online: boolean;
  started: boolean;
  start: () => void;
}

export const useOnline = create<OnlineState>((set, get) => ({
  online: typeof navigator === "undefined" ? true : navigator.onLine,
  started: false,
  start: () => {
    if (get().started) return;
    set({ started: true });
    const check = () => set({ online: navigator.onLine });
    check();
    window.addEventListener("online", check);
    window.addEventListener("offline", check);
    setInterval(check, ONLINE_POLL_MS);
  },
}));
