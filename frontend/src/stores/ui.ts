// Which overlays are open, and the account panel's tab (remembered while the application runs).
import { create } from "zustand";

export type AccountTab = "account" | "usage" | "billing" | "settings";

interface UiState {
  accountOpen: boolean;
  accountTab: AccountTab;
  setAccountOpen: (open: boolean) => void;
  setAccountTab: (tab: AccountTab) => void;
  openAccount: (tab?: AccountTab) => void;
}

export const useUi = create<UiState>((set) => ({
  accountOpen: false,
  accountTab: "account",
  setAccountOpen: (accountOpen) => set({ accountOpen }),
  setAccountTab: (accountTab) => set({ accountTab }),
  openAccount: (tab) => set((s) => ({ accountOpen: true, accountTab: tab ?? s.accountTab })),
}));
