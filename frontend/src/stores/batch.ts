// The batch screen: its settings (reset when it opens), and the run state, which lives as long
// as the interface so that a run keeps updating while the screen is closed.
import { create } from "zustand";
import { on } from "../bridge/bridge";
import { App, byName } from "../bridge/methods";
import type { BatchProgress, CLICleanOptions } from "../bridge/types";
import {
  DAILY_NOTICE,
  MAX_CONCURRENCY,
  acceptsAudio,
  applyEvent,
  asAvailability,
  effectiveEffect,
  finaliseRows,
  randomRunId,
  resetForRetry,
  retryPlan,
  rowList,
  rowsForFiles,
  runAllowed,
  type Availability,
  type BatchSummary,
  type RetryMap,
  type Rows,
} from "../lib/batch";
import { fetchAlcoholExcludedWords } from "../lib/cloud";
import { normalizeError } from "../lib/errors";
import { Generation } from "../lib/generation";
import { longestSongMinutes } from "../lib/plan";
import { SUFFIX_MESSAGE, isSuffixValid } from "../lib/suffix";
import { useCli } from "./cli";
import { useRowPlayer } from "./rowPlayer";
import { backendCloudBase, cloudBase, getApiKey } from "./cloudClient";
import { useSession } from "./session";
import { useSettings } from "./settings";
import { useWords } from "./words";

export type RunStatus = "idle" | "running" | "done" | "error";

interface ScreenSettings {
  files: string[];
  outputDir: string;
  concurrency: number;
  effect: string;
  flagAlcohol: boolean;
  dryRun: boolean;
  deleteSource: boolean;
}

interface RunState {
  rows: Rows;
  status: RunStatus;
  runId: string | null;
  summary: BatchSummary | null;
  toolVersion: string;
  outputLines: string[];
  exitCode: number | null;
  // Of the current run, for the elapsed timer; null once the timer stopped.
  startTime: number | null;
  retryMap: RetryMap | null;
  retryCount: number;
  // Whether this run's finished files delete their sources, fixed when it starts.
  deletesSources: boolean;
  // The user aborted this run (its exit then reads "Aborted").
  aborted: boolean;
  // The effect the run applies, for the words its counts speak of.
  runEffect: string;
}

interface BatchState extends ScreenSettings, RunState {
  notice: string;
  availability: Availability;
  update: (patch: Partial<ScreenSettings>) => void;
  openScreen: () => void;
  addFiles: () => Promise<void>;
  removeFile: (position: number) => void;
  clearAll: () => void;
  browseOutputDir: () => Promise<void>;
  checkAvailability: () => Promise<void>;
  start: () => Promise<void>;
  abort: () => Promise<void>;
  retry: (indices: number[]) => Promise<void>;
  // A run that would delete its sources asks first: the run waiting for the answer.
  deleteAsk: { files: string[]; retrying: boolean } | null;
  confirmDelete: () => Promise<void>;
  cancelDelete: () => void;
  toggleExpanded: (index: number) => void;
  setNotice: (notice: string) => void;
  handleEvent: (ev: BatchProgress) => void;
  handleStderr: (line: string) => void;
  handleExit: (data: { runId?: unknown; code?: unknown }) => void;
}

const defaultSettings = (): ScreenSettings => ({
  files: [],
  outputDir: "",
  concurrency: 2,
  effect: "instrumental",
  flagAlcohol: true,
  dryRun: false,
  deleteSource: false,
});

const idleRun = (): RunState => ({
  rows: {},
  status: "idle",
  runId: null,
  summary: null,
  toolVersion: "",
  outputLines: [],
  exitCode: null,
  startTime: null,
  retryMap: null,
  retryCount: 0,
  deletesSources: false,
  aborted: false,
  runEffect: "",
});

// A row that goes back to waiting (or away) takes its playing output with it.
function stopPlayerUnless(keep: (index: number) => boolean) {
  const playing = useRowPlayer.getState().row;
  if (playing !== null && !keep(playing)) useRowPlayer.getState().release();
}

const availabilityLooks = new Generation();
let wired = false;

// The word list a run sends: refreshed from the cloud (and cached) when alcohol references are
// flagged, else the alcohol-excluded list, which is not cached.
async function runWordList(flagAlcohol: boolean, apiKey: string): Promise<string[]> {
  const words = useWords.getState();
  if (!flagAlcohol) return fetchAlcoholExcludedWords(cloudBase(), apiKey);
  const current = [...words.words];
  try {
    const fresh = await words.refresh();
    if (fresh === null) throw new Error("word list refresh failed");
    const list = fresh.length ? fresh : current;
    if (list.length) await byName.SaveBadWordsCache(list);
    return list;
  } catch {
    if (current.length) await byName.SaveBadWordsCache(current).catch(() => {});
    return current;
  }
}

export const useBatch = create<BatchState>((set, get) => {
  const effective = () => effectiveEffect(get().effect, get().availability);
  const mayRun = () => runAllowed(effective(), get().availability);
  const cliMissing = () => useCli.getState().installed !== true;

  // Steps shared by a start and a retry, once the rows are ready: a new run ID, the key, the
  // word list and the options, then the tool.
  const launch = async (files: string[], retrying: boolean): Promise<void> => {
    const runId = randomRunId();
    const s = get();
    set({
      runId,
      status: "running",
      startTime: Date.now(),
      deletesSources: s.deleteSource && !s.dryRun,
      aborted: false,
      runEffect: effectiveEffect(s.effect, get().availability),
    });
    const stillMine = () => get().runId === runId;
    try {
      const apiKey = await getApiKey();
      // The plan may have changed since it was read (an upgrade after a song was too long):
      // its song limit goes to the tool, which trusts it over the service.
      await useSession.getState().loadBilling().catch(() => {});
      const badWords = await runWordList(s.flagAlcohol, apiKey);
      const settings = useSettings.getState();
      if (settings.suffixEnabled && !isSuffixValid(settings.suffix)) throw new Error(`Check the export suffix in Settings. ${SUFFIX_MESSAGE}`);
      const options: CLICleanOptions = {
        outputDir: s.outputDir,
        concurrency: s.concurrency,
        effect: effectiveEffect(s.effect, get().availability),
        dryRun: s.dryRun,
        language: "en",
        excludeAlcoholReferences: !s.flagAlcohol,
      };
      // A present empty suffix names each output exactly like its source; without the
      // setting the tool's own " (clean)" ending keeps sources safe.
      if (settings.suffixEnabled) options.outputSuffix = settings.suffix;
      if (badWords.length || !s.flagAlcohol) options.badWords = badWords;
      const minutes = longestSongMinutes(useSession.getState().subscription);
      if (minutes > 0) options.maxSongMinutes = minutes;
      if (!stillMine()) {
        set((st) => ({ rows: finaliseRows(st.rows, true, retrying) }));
        return;
      }
      await byName.SpawnCLIBatch(files, apiKey, backendCloudBase(), options, runId);
    } catch (err) {
      const text = `${retrying ? "Failed to start retry: " : "Failed to start batch: "}${normalizeError(err)}`;
      set((st) => ({ notice: text, rows: finaliseRows(st.rows, true, retrying) }));
      if (stillMine()) {
        set({ runId: null, status: "error", startTime: null });
        if (retrying) set({ retryMap: null, retryCount: 0 });
      }
    }
  };

  // The chosen rows back to waiting, and the tool started on their files.
  const prepareRetry = async (indices: number[]): Promise<void> => {
    const s = get();
    const { files, map } = retryPlan(s.rows, indices);
    if (files.length === 0) return;
    const retried = Object.values(map);
    stopPlayerUnless((index) => !retried.includes(index));
    const rows = { ...s.rows };
    for (const index of retried) rows[index] = resetForRetry(rows[index]);
    set({ retryMap: map, retryCount: files.length, notice: "", rows, summary: null, exitCode: null, outputLines: [] });
    await launch(files, true);
  };

  return {
    ...defaultSettings(),
    ...idleRun(),
    notice: "",
    availability: "checking",
    deleteAsk: null,

    update: (patch) => {
      if (patch.concurrency !== undefined) patch = { ...patch, concurrency: Math.min(MAX_CONCURRENCY, Math.max(1, Math.round(patch.concurrency))) };
      set(patch);
    },

    openScreen: () => {
      // While a run goes on, the settings it started with stay on show.
      if (get().status !== "running") set(defaultSettings());
      if (!wired) {
        wired = true;
        on("cli:batch:event", (ev) => get().handleEvent(ev));
        on("cli:batch:stderr", (d) => get().handleStderr(typeof d?.line === "string" ? d.line : ""));
        on("cli:batch:exit", (d) => get().handleExit(d ?? {}));
      }
    },

    addFiles: async () => {
      if (get().status === "running") return;
      try {
        const picked = await byName.SelectAudioFilesForBatch();
        const kept = (Array.isArray(picked) ? picked : []).filter((p) => typeof p === "string" && acceptsAudio(p));
        if (kept.length) set((s) => ({ files: [...s.files, ...kept] }));
      } catch (err) {
        set({ notice: `Failed to select files: ${normalizeError(err)}` });
      }
    },

    removeFile: (position) => {
      if (get().status === "running") return;
      set((s) => ({ files: s.files.filter((_, i) => i !== position) }));
    },

    clearAll: () => {
      if (get().status === "running") return;
      stopPlayerUnless(() => false);
      set({ files: [], ...idleRun() });
    },

    browseOutputDir: async () => {
      if (get().status === "running") return;
      try {
        const dir = await byName.SelectBatchOutputDir();
        if (typeof dir === "string" && dir) set({ outputDir: dir });
      } catch (err) {
        set({ notice: `Failed to select directory: ${normalizeError(err)}` });
      }
    },

    checkAvailability: async () => {
      const mine = availabilityLooks.next();
      set({ availability: "checking" });
      let answer: Availability;
      try {
        answer = asAvailability(await App.GetBatchInstrumentalAvailability(await getApiKey(), backendCloudBase()));
      } catch {
        answer = "unavailable";
      }
      if (availabilityLooks.isCurrent(mine)) set({ availability: answer });
    },

    start: async () => {
      const s = get();
      if (s.status === "running" || !mayRun()) return;
      if (s.files.length === 0) return set({ notice: "Add at least one audio file to start." });
      if (cliMissing()) return set({ notice: "Install the Tessaro CLI first." });
      if (s.deleteSource && !s.dryRun) return set({ deleteAsk: { files: [...s.files], retrying: false } });
      stopPlayerUnless(() => false);
      set({ notice: "", ...idleRun(), rows: rowsForFiles(s.files) });
      await launch([...s.files], false);
    },

    confirmDelete: async () => {
      const ask = get().deleteAsk;
      set({ deleteAsk: null });
      if (!ask || get().status === "running") return;
      if (ask.retrying) {
        const indices = rowList(get().rows).filter((r) => ask.files.includes(r.file)).map((r) => r.index);
        return prepareRetry(indices);
      }
      stopPlayerUnless(() => false);
      set({ notice: "", ...idleRun(), rows: rowsForFiles(ask.files) });
      await launch(ask.files, false);
    },

    cancelDelete: () => set({ deleteAsk: null }),

    abort: async () => {
      // Set first: the tool's exit may come before the abort call answers.
      set({ aborted: true });
      let failure = "";
      try {
        await byName.AbortCLIBatch();
      } catch (err) {
        failure = `Failed to abort: ${normalizeError(err)}`;
      }
      set((st) => ({
        runId: null,
        status: "error",
        startTime: null,
        rows: finaliseRows(st.rows, true, st.retryMap !== null),
        ...(failure ? { notice: failure } : {}),
      }));
    },

    retry: async (indices) => {
      const s = get();
      if (s.status === "running" || !mayRun()) return;
      const { files } = retryPlan(s.rows, indices);
      if (files.length === 0) return;
      if (cliMissing()) return set({ notice: "Install the Tessaro CLI first." });
      if (s.deleteSource && !s.dryRun) return set({ deleteAsk: { files, retrying: true } });
      await prepareRetry(indices);
    },

    toggleExpanded: (index) =>
      set((s) => {
        const row = s.rows[index];
        return row ? { rows: { ...s.rows, [index]: { ...row, expanded: !row.expanded } } } : {};
      }),

    setNotice: (notice) => set({ notice }),

    handleEvent: (ev) => {
      if (!ev || typeof ev !== "object") return;
      const s = get();
      const out = applyEvent(s.rows, ev, s.retryMap);
      const patch: Partial<BatchState> = { rows: out.rows };
      if (out.version !== undefined) patch.toolVersion = out.version;
      if (out.summary) patch.summary = out.summary;
      if (out.complete) patch.retryMap = null;
      if (out.dailyNotice) patch.notice = DAILY_NOTICE;
      set(patch);
      if (out.doneFile !== undefined) {
        void useSession.getState().loadBilling().catch(() => {});
        if (s.deletesSources && out.doneFile) void byName.DeleteFile(out.doneFile).catch(() => {});
      }
    },

    handleStderr: (line) => set((s) => ({ outputLines: [...s.outputLines, line] })),

    handleExit: (data) => {
      const s = get();
      if (s.runId === null || data.runId !== s.runId || typeof data.code !== "number") return;
      const code = data.code;
      set({
        exitCode: code,
        status: s.status === "running" ? (code === 0 ? "done" : "error") : s.status,
        rows: finaliseRows(s.rows, code !== 0, s.retryMap !== null),
        retryMap: null,
        startTime: null,
      });
      void get().checkAvailability();
    },
  };
});

export const batchRowList = (s: { rows: Rows }) => rowList(s.rows);
