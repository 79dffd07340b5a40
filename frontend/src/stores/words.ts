// The list of words that flags a transcript word, and its alcohol-excluded variant.
import { create } from "zustand";
import { fetchAlcoholExcludedWords, fetchWordList } from "../lib/cloud";
import { cloudBase, getApiKey, recordClient } from "./cloudClient";

interface WordsState {
  words: Set<string>;
  updatedAt: number | null;
  loading: boolean;
  // Absent: alcohol references are flagged (the default).
  alcoholExcluded: Set<string> | null;
  excludeAlcohol: boolean;
  load: () => Promise<void>;
  // Like load, but answers the new list, or null when the load failed.
  refresh: () => Promise<string[] | null>;
  loadAlcoholExcluded: () => Promise<void>;
  setExcludeAlcohol: (on: boolean) => void;
}

export const useWords = create<WordsState>((set, get) => ({
  words: new Set(),
  updatedAt: null,
  loading: false,
  alcoholExcluded: null,
  excludeAlcohol: false,
  load: async () => {
    await get().refresh();
  },
  refresh: async () => {
    // The service lists words to signed-in users only; sign-in loads the list again.
    if (!recordClient().authStore.isValid) return null;
    set({ loading: true });
    try {
      const list = await fetchWordList(recordClient());
      set({ words: new Set(list), updatedAt: Date.now() });
      return list;
    } catch (err) {
      console.warn("[words] load failed; keeping the previous list", err);
      return null;
    } finally {
      set({ loading: false });
    }
  },
  loadAlcoholExcluded: async () => {
    const list = await fetchAlcoholExcludedWords(cloudBase(), await getApiKey());
    set({ alcoholExcluded: new Set(list) });
  },
  setExcludeAlcohol: (excludeAlcohol) => set({ excludeAlcohol }),
}));

// The list in force: the alcohol-excluded one when the user asked for it and it is loaded.
export const activeWords = (s: WordsState) => (s.excludeAlcohol && s.alcoholExcluded ? s.alcoholExcluded : s.words);
