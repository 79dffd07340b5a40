// Which overlays are open, and the account panel's tab (remembered while the application runs).
import { create } from "zustand";

export type AccountTab = "account" | "usage" | "billing" | "settings";

interface UiState {
  accountOpen: boolean;
  accountTab: AccountTab;
  setAccountOpen: (open: boolean) => void;
  setAccountTab: (tab: AccountTab) => void;
  openAccount: (tab?: AccountTab) => void;
  // The batch screen replaces the welcome screen while open.
  batchOpen: boolean;
  openBatch: () => void;
  closeBatch: () => void;
  ffmpegHelpOpen: boolean;
  setFfmpegHelpOpen: (open: boolean) => void;
}

export const useUi = create<UiState>((set) => ({
  accountOpen: false,
  accountTab: "account",
  setAccountOpen: (accountOpen) => set({ accountOpen }),
  setAccountTab: (accountTab) => set({ accountTab }),
  openAccount: (tab) => set((s) => ({ accountOpen: true, accountTab: tab ?? s.accountTab })),
  batchOpen: false,
  openBatch: () => set({ batchOpen: true }),
  closeBatch: () => set({ batchOpen: false }),
  ffmpegHelpOpen: false,
  setFfmpegHelpOpen: (ffmpegHelpOpen) => set({ ffmpegHelpOpen }),
}));
