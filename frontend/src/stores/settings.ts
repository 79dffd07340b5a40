// The settings the interface keeps in local storage, and the AI review setting the backend keeps.
import { create } from "zustand";
import { App } from "../bridge/methods";
import type { AISettingsView } from "../bridge/types";
import {
  KEYS,
  readCheckUpdatesOnStartup,
  readOutputFormat,
  readSuffix,
  readSuffixEnabled,
  writeBool,
  writeRaw,
  type OutputFormat,
} from "../lib/storage";

interface SettingsState {
  outputFormat: OutputFormat;
  suffixEnabled: boolean;
  suffix: string;
  checkUpdatesOnStartup: boolean;
  // The backend's AI review setting as last read or saved; null until then.
  aiSettings: AISettingsView | null;
  setOutputFormat: (format: OutputFormat) => Promise<void>;
  setSuffixEnabled: (on: boolean) => void;
  setSuffix: (text: string) => void;
  setCheckUpdatesOnStartup: (on: boolean) => void;
  loadAISettings: () => Promise<AISettingsView>;
  saveAISettings: (enabled: boolean) => Promise<AISettingsView>;
}

export const useSettings = create<SettingsState>((set) => ({
  outputFormat: readOutputFormat(),
  suffixEnabled: readSuffixEnabled(),
  suffix: readSuffix(),
  checkUpdatesOnStartup: readCheckUpdatesOnStartup(),
  aiSettings: null,
  // The backend learns the format first; only when it took it does the choice change.
  setOutputFormat: async (format) => {
    const cfg = await App.GetConfig();
    await App.SetConfig({
      apiKey: cfg?.apiKey ?? "",
      inputFile: cfg?.inputFile ?? "",
      outputFile: cfg?.outputFile ?? "",
      wordsToEdit: cfg?.wordsToEdit ?? [],
      fastTranscription: true,
      outputFormat: format,
    });
    writeRaw(KEYS.outputFormat, format);
    set({ outputFormat: format });
  },
  setSuffixEnabled: (on) => {
    writeBool(KEYS.suffixEnabled, on);
    set({ suffixEnabled: on });
  },
  setSuffix: (text) => {
    writeRaw(KEYS.suffix, text);
    set({ suffix: text });
  },
  setCheckUpdatesOnStartup: (on) => {
    writeBool(KEYS.checkUpdatesOnStartup, on);
    set({ checkUpdatesOnStartup: on });
  },
  loadAISettings: async () => {
    const view = await App.GetAISettings();
    set({ aiSettings: { ...view, enabled: view?.enabled === true } });
    return view;
  },
  saveAISettings: async (enabled) => {
    const view = await App.SaveAISettings({ enabled });
    set({ aiSettings: { ...view, enabled: view?.enabled === true } });
    return view;
  },
}));
