// The batch tool as the interface knows it: installed or not, its version, and an install in
// progress with the backend's status texts. Both status cards (Settings, batch screen) and the
// batch screen's start button read it.
import { create } from "zustand";
import { on } from "../bridge/bridge";
import { byName } from "../bridge/methods";
import { normalizeError } from "../lib/errors";
import { Generation } from "../lib/generation";

interface CliState {
  // null until first asked.
  installed: boolean | null;
  version: string;
  installing: boolean;
  status: string;
  error: string;
  refresh: () => Promise<void>;
  install: () => Promise<void>;
}

// An install's answer wins over a look that was asked before it ended.
const looks = new Generation();

export const useCli = create<CliState>((set, get) => ({
  installed: null,
  version: "",
  installing: false,
  status: "",
  error: "",
  refresh: async () => {
    const mine = looks.next();
    const installed = await byName.IsCLIInstalled().then(
      (v) => v === true,
      () => false,
    );
    let version = "";
    if (installed) version = await byName.GetCLIVersion().then((v) => (typeof v === "string" ? v : ""), () => "");
    if (looks.isCurrent(mine)) set({ installed, version });
  },
  install: async () => {
    if (get().installing) return;
    set({ installing: true, status: "Starting...", error: "" });
    const off = on("cli:install:status", (text) => set({ status: typeof text === "string" && text ? text : "Installing..." }));
    try {
      const version = await byName.InstallCLI();
      looks.next();
      set({ installed: true, version: typeof version === "string" ? version : "" });
    } catch (err) {
      set({ error: normalizeError(err) });
    } finally {
      off();
      set({ installing: false, status: "" });
    }
  },
}));
