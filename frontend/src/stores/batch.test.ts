// The batch store against a stubbed backend: what a start sends, how the tool's events, exits
// and aborts land on the rows, retries through the retry map, and deleting sources.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  App: { GetBatchInstrumentalAvailability: vi.fn() },
  byName: {
    SpawnCLIBatch: vi.fn(),
    AbortCLIBatch: vi.fn(),
    DeleteFile: vi.fn(),
    SaveBadWordsCache: vi.fn(),
    SelectAudioFilesForBatch: vi.fn(),
    SelectBatchOutputDir: vi.fn(),
    IsCLIInstalled: vi.fn(),
    GetCLIVersion: vi.fn(),
    InstallCLI: vi.fn(),
  },
}));
const cloud = vi.hoisted(() => ({ alcoholExcluded: vi.fn() }));
vi.mock("../bridge/methods", () => backend);
vi.mock("../bridge/bridge", () => ({ on: vi.fn(() => () => {}), bridge: () => ({ openURL: vi.fn(), transport: { kind: "http" } }) }));
vi.mock("./cloudClient", () => ({
  getApiKey: vi.fn(async () => "key-1"),
  cloudBase: () => "https://cloud.test",
  backendCloudBase: () => "https://cloud.test",
  recordClient: () => ({ authStore: { isValid: false, token: "", clear() {}, record: null } }),
}));
vi.mock("../lib/cloud", async (orig) => ({ ...(await orig<typeof import("../lib/cloud")>()), fetchAlcoholExcludedWords: cloud.alcoholExcluded }));

import type { BatchProgress } from "../bridge/types";
import { useBatch } from "./batch";
import { useCli } from "./cli";
import { useRowPlayer } from "./rowPlayer";
import { useSession } from "./session";
import { useSettings } from "./settings";
import { useWords } from "./words";

const { byName, App } = backend;
const ev = (event: string, rest: Partial<BatchProgress> = {}): BatchProgress => ({ event, index: 0, total: 0, ...rest });
const refresh = vi.fn();
const loadBilling = vi.fn();

beforeEach(() => {
  useBatch.setState({ ...useBatch.getInitialState() });
  useBatch.setState({ availability: "available", files: ["/m/b.mp3", "/m/a.mp3", "/m/b.mp3"] });
  useCli.setState({ installed: true, version: "v1.0.0" });
  useSettings.setState({ suffixEnabled: false, suffix: "" });
  useWords.setState({ words: new Set(["damn"]), refresh });
  useSession.setState({ subscription: { maxSongMinutes: 8 }, loadBilling });
  refresh.mockResolvedValue(["damn", "shit"]);
  loadBilling.mockResolvedValue(undefined);
  byName.SpawnCLIBatch.mockResolvedValue(null);
  byName.AbortCLIBatch.mockResolvedValue(null);
  byName.DeleteFile.mockResolvedValue(null);
  byName.SaveBadWordsCache.mockResolvedValue(null);
  App.GetBatchInstrumentalAvailability.mockResolvedValue("available");
  cloud.alcoholExcluded.mockResolvedValue(["shit"]);
});
afterEach(() => vi.clearAllMocks());

const spawned = () => {
  const [files, key, base, options, runId] = byName.SpawnCLIBatch.mock.calls.at(-1)!;
  return { files, key, base, options, runId };
};

describe("starting a run", () => {
  it("makes the sorted distinct rows and sends the files as listed with the options", async () => {
    await useBatch.getState().start();
    const s = useBatch.getState();
    expect(Object.values(s.rows).map((r) => [r.index, r.file, r.status])).toEqual([
      [1, "/m/a.mp3", "pending"],
      [2, "/m/b.mp3", "pending"],
    ]);
    const call = spawned();
    expect(call.files).toEqual(["/m/b.mp3", "/m/a.mp3", "/m/b.mp3"]);
    expect(call.key).toBe("key-1");
    expect(call.base).toBe("https://cloud.test");
    expect(call.runId).toBe(s.runId);
    expect(call.options).toEqual({
      outputDir: "",
      concurrency: 2,
      effect: "instrumental",
      dryRun: false,
      language: "en",
      excludeAlcoholReferences: false,
      badWords: ["damn", "shit"],
      maxSongMinutes: 8,
    });
    expect(byName.SaveBadWordsCache).toHaveBeenCalledWith(["damn", "shit"]);
    expect(s.status).toBe("running");
    expect(s.startTime).not.toBeNull();
  });

  it.each([
    ["an unavailable Instrumental sends mute", { availability: "not-eligible" as const }, {}, { effect: "mute" }],
    ["an enabled suffix is sent, even empty", {}, { suffixEnabled: true, suffix: "" }, { outputSuffix: "" }],
    ["an enabled suffix with its text", {}, { suffixEnabled: true, suffix: "_edited" }, { outputSuffix: "_edited" }],
  ])("%s", async (_, batch, settings, want) => {
    useBatch.setState(batch);
    useSettings.setState(settings);
    await useBatch.getState().start();
    expect(spawned().options).toMatchObject(want);
  });

  it("without the suffix setting sends no suffix, so the tool's own ending keeps sources apart", async () => {
    useSettings.setState({ suffixEnabled: false, suffix: "_x" });
    await useBatch.getState().start();
    expect(spawned().options).not.toHaveProperty("outputSuffix");
  });

  it("reads the plan again before it sends its song limit, and keeps the old one when that fails", async () => {
    loadBilling.mockImplementationOnce(async () => useSession.setState({ subscription: { maxSongMinutes: 12 } }));
    await useBatch.getState().start();
    expect(spawned().options.maxSongMinutes).toBe(12);
    loadBilling.mockRejectedValueOnce(new Error("offline"));
    useBatch.setState({ status: "idle" });
    await useBatch.getState().start();
    expect(spawned().options.maxSongMinutes).toBe(12);
  });

  it("without a plan limit sends none; without alcohol references sends the excluded list and saves nothing", async () => {
    useSession.setState({ subscription: null });
    useBatch.setState({ flagAlcohol: false });
    await useBatch.getState().start();
    expect(spawned().options).toMatchObject({ excludeAlcoholReferences: true, badWords: ["shit"] });
    expect(spawned().options).not.toHaveProperty("maxSongMinutes");
    expect(refresh).not.toHaveBeenCalled();
    expect(byName.SaveBadWordsCache).not.toHaveBeenCalled();
  });

  it.each([
    ["the refresh fails", () => refresh.mockResolvedValue(null), ["damn"]],
    ["the refresh answers nothing", () => refresh.mockResolvedValue([]), ["damn"]],
    ["the save fails", () => byName.SaveBadWordsCache.mockRejectedValueOnce(new Error("disk")), ["damn"]],
  ])("when %s the current list is used and saved", async (_, arrange, want) => {
    arrange();
    await useBatch.getState().start();
    expect(spawned().options.badWords).toEqual(want);
    expect(byName.SaveBadWordsCache).toHaveBeenLastCalledWith(["damn"]);
  });

  it("an empty list with alcohol references flagged is left out", async () => {
    useWords.setState({ words: new Set() });
    refresh.mockResolvedValue([]);
    await useBatch.getState().start();
    expect(spawned().options).not.toHaveProperty("badWords");
    expect(byName.SaveBadWordsCache).not.toHaveBeenCalled();
  });

  it.each([
    ["a bad suffix", () => useSettings.setState({ suffixEnabled: true, suffix: "a:b" }), "Failed to start batch: Check the export suffix in Settings. Remove filename characters such as /, \\, :, ?, or *."],
    ["a refused start", () => byName.SpawnCLIBatch.mockRejectedValue(new Error("a batch is already running")), "Failed to start batch: a batch is already running"],
    ["a missing excluded list", () => (useBatch.setState({ flagAlcohol: false }), cloud.alcoholExcluded.mockRejectedValue(new Error("Couldn’t load lyric checks without alcohol references."))), "Failed to start batch: Couldn’t load lyric checks without alcohol references."],
  ])("%s shows the notice and ends the run", async (_, arrange, notice) => {
    arrange();
    await useBatch.getState().start();
    const s = useBatch.getState();
    expect(s.notice).toBe(notice);
    expect(s).toMatchObject({ status: "error", runId: null, startTime: null });
    // The files stay listed, as not run, for a retry.
    expect(Object.values(s.rows).map((r) => [r.status, r.error])).toEqual(Object.values(s.rows).map(() => ["error", "Not run"]));
  });

  it.each([
    ["no files", { files: [] }, true, "Add at least one audio file to start."],
    ["the tool missing", {}, false, "Install the Tessaro CLI first."],
  ])("with %s only the notice changes", async (_, batch, installed, notice) => {
    useBatch.setState(batch);
    useCli.setState({ installed });
    await useBatch.getState().start();
    expect(useBatch.getState()).toMatchObject({ notice, status: "idle" });
    expect(byName.SpawnCLIBatch).not.toHaveBeenCalled();
  });

  it("is ignored while running and while Instrumental is still being checked", async () => {
    useBatch.setState({ availability: "checking" });
    await useBatch.getState().start();
    useBatch.setState({ availability: "available", status: "running" });
    await useBatch.getState().start();
    expect(byName.SpawnCLIBatch).not.toHaveBeenCalled();
  });

  it("an abort before the tool is asked finalises instead of spawning", async () => {
    let release!: (v: string) => void;
    const { getApiKey } = await import("./cloudClient");
    vi.mocked(getApiKey).mockImplementationOnce(() => new Promise((r) => (release = r)));
    const started = useBatch.getState().start();
    await vi.waitFor(() => expect(release).toBeDefined());
    await useBatch.getState().abort();
    release("key-1");
    await started;
    expect(byName.SpawnCLIBatch).not.toHaveBeenCalled();
    expect(useBatch.getState()).toMatchObject({ status: "error", runId: null });
    expect(Object.values(useBatch.getState().rows).every((r) => r.error === "Not run")).toBe(true);
  });
});

describe("a running batch", () => {
  const run = async () => {
    await useBatch.getState().start();
    if (useBatch.getState().deleteAsk) await useBatch.getState().confirmDelete();
    return useBatch.getState().runId!;
  };
  const send = (...events: BatchProgress[]) => events.forEach((e) => useBatch.getState().handleEvent(e));

  it("an exit with another run's ID changes nothing; its own ID ends the run and checks Instrumental again", async () => {
    const runId = await run();
    const before = useBatch.getState();
    useBatch.getState().handleExit({ runId: "someone-else", code: 0 });
    useBatch.getState().handleExit({ runId });
    expect(useBatch.getState()).toBe(before);
    App.GetBatchInstrumentalAvailability.mockClear();
    send(ev("start", { index: 1, file: "/m/a.mp3" }), ev("done", { index: 1, file: "/m/a.mp3", output: "/m/a (clean).mp3" }));
    useBatch.getState().handleExit({ runId, code: 0 });
    const s = useBatch.getState();
    expect(s).toMatchObject({ status: "done", exitCode: 0, startTime: null });
    expect(s.rows[2]).toMatchObject({ status: "error", error: "Not run" }); // never started: kept for a retry
    await vi.waitFor(() => expect(App.GetBatchInstrumentalAvailability).toHaveBeenCalledTimes(1));
  });

  it("a non-zero exit stops the rows still in work", async () => {
    const runId = await run();
    send(ev("start", { index: 1, file: "/m/a.mp3" }), ev("progress", { index: 1, stage: "transcribing" }));
    useBatch.getState().handleExit({ runId, code: 1 });
    expect(useBatch.getState().rows[1]).toMatchObject({ status: "error", stage: undefined, error: "Stopped before finishing" });
    expect(useBatch.getState().status).toBe("error");
  });

  it("meta, raw lines, summary and the daily notice", async () => {
    await run();
    send(ev("meta", { version: "v1.2.31" }), ev("error", { index: 2, stage: "billing", error: "refused", backend_code: "DAILY_SONG_LIMIT" }));
    useBatch.getState().handleStderr("warning: slow");
    send(ev("batch_complete", { succeeded: 1, failed: 1, total_words_muted: 4 }));
    const s = useBatch.getState();
    expect(s.toolVersion).toBe("v1.2.31");
    expect(s.outputLines).toEqual(["warning: slow"]);
    expect(s.summary).toEqual({ succeeded: 1, failed: 1, totalWordsMuted: 4 });
    expect(s.notice).toBe("Daily song limit reached. Your allowance resets daily. Upgrade for more songs.");
  });

  it.each([
    [true, false, true],
    [true, true, false],
    [false, false, false],
  ])("delete source %s with dry run %s deletes: %s; billing is read again either way", async (del, dry, deletes) => {
    useBatch.setState({ deleteSource: del, dryRun: dry });
    await run();
    loadBilling.mockClear();
    send(ev("start", { index: 1, file: "/m/a.mp3" }), ev("done", { index: 1, file: "/m/a.mp3", output: "/o/a.mp3" }));
    expect(loadBilling).toHaveBeenCalledTimes(1);
    if (deletes) expect(byName.DeleteFile).toHaveBeenCalledWith("/m/a.mp3");
    else expect(byName.DeleteFile).not.toHaveBeenCalled();
  });

  it("a run that deletes its sources asks once before it starts; Cancel starts nothing", async () => {
    useBatch.setState({ deleteSource: true, dryRun: false });
    await useBatch.getState().start();
    expect(useBatch.getState().deleteAsk).toMatchObject({ retrying: false });
    expect(byName.SpawnCLIBatch).not.toHaveBeenCalled();
    useBatch.getState().cancelDelete();
    expect(useBatch.getState()).toMatchObject({ deleteAsk: null, status: "idle" });
    expect(byName.SpawnCLIBatch).not.toHaveBeenCalled();
    await useBatch.getState().start();
    await useBatch.getState().confirmDelete();
    expect(byName.SpawnCLIBatch).toHaveBeenCalledTimes(1);
  });

  it("aborting finalises the rows, clears the run and shows a failure to abort", async () => {
    await run();
    send(ev("start", { index: 1, file: "/m/a.mp3" }));
    byName.AbortCLIBatch.mockRejectedValueOnce(new Error("CLI job is already terminated"));
    await useBatch.getState().abort();
    const s = useBatch.getState();
    expect(s).toMatchObject({ status: "error", runId: null, startTime: null, notice: "Failed to abort: CLI job is already terminated" });
    expect(s.rows[1]).toMatchObject({ status: "error", error: "Stopped before finishing" });
    for (const r of Object.values(s.rows).slice(1)) expect(r).toMatchObject({ status: "error", error: "Not run" });
    expect(s.aborted).toBe(true);
  });
});

describe("retrying", () => {
  beforeEach(() => {
    const rows = Object.fromEntries(
      [1, 2, 3, 4, 5, 6, 7].map((i) => [i, { index: i, file: `/m/${i}.mp3`, status: i === 3 || i === 7 ? ("error" as const) : ("done" as const), error: "x", stage: "transcribing" }]),
    );
    useBatch.setState({ rows, status: "error", summary: { succeeded: 5, failed: 2, totalWordsMuted: 0 }, exitCode: 1, outputLines: ["old"] });
  });

  it("rows 3 and 7: the tool's positions 1 and 2 update them, and a row never started reads Not retried", async () => {
    await useBatch.getState().retry([7, 3]);
    let s = useBatch.getState();
    expect(spawned().files).toEqual(["/m/3.mp3", "/m/7.mp3"]);
    expect(s).toMatchObject({ retryMap: { 1: 3, 2: 7 }, retryCount: 2, summary: null, exitCode: null, outputLines: [] });
    expect(s.rows[3]).toEqual({ index: 3, file: "/m/3.mp3", status: "pending" });
    s.handleEvent(ev("start", { index: 1, file: "/m/3.mp3" }));
    s.handleEvent(ev("done", { index: 1, file: "/m/3.mp3", output: "/m/3 (clean).mp3", words_muted: 2 }));
    s.handleExit({ runId: s.runId!, code: 1 });
    s = useBatch.getState();
    expect(s.rows[3]).toMatchObject({ status: "done", wordsMuted: 2 });
    expect(s.rows[7]).toMatchObject({ status: "error", error: "Not retried" });
    expect(s.rows[1]).toMatchObject({ status: "done" });
    expect(s.retryMap).toBeNull();
  });

  it("a retried row stops its playing output; another row's keeps playing", async () => {
    useRowPlayer.setState({ row: 1, state: "playing" });
    await useBatch.getState().retry([3]);
    expect(useRowPlayer.getState().row).toBe(1);
    useBatch.setState({ status: "error" });
    useRowPlayer.setState({ row: 7, state: "playing" });
    await useBatch.getState().retry([7]);
    expect(useRowPlayer.getState()).toMatchObject({ row: null, state: "idle" });
  });

  it("a failed retry start says so and leaves the chosen rows not retried", async () => {
    byName.SpawnCLIBatch.mockRejectedValue(new Error("CLI not installed. Click 'Install Tessaro CLI' in Settings first."));
    await useBatch.getState().retry([3]);
    const s = useBatch.getState();
    expect(s.notice).toBe("Failed to start retry: CLI not installed. Click 'Install Tessaro CLI' in Settings first.");
    expect(s).toMatchObject({ status: "error", runId: null, retryMap: null, retryCount: 0 });
    expect(s.rows[3]).toMatchObject({ status: "error", error: "Not retried" });
  });

  it("is ignored while running and for rows without a file", async () => {
    useBatch.setState((s) => ({ rows: { ...s.rows, 3: { ...s.rows[3], file: "" } } }));
    await useBatch.getState().retry([3]);
    useBatch.setState({ status: "running" });
    await useBatch.getState().retry([7]);
    expect(byName.SpawnCLIBatch).not.toHaveBeenCalled();
  });
});

describe("screen settings", () => {
  it("reset when the screen opens, but not while a run goes on", () => {
    useBatch.setState({ concurrency: 3, dryRun: true, outputDir: "/o" });
    useBatch.getState().openScreen();
    expect(useBatch.getState()).toMatchObject({ concurrency: 2, dryRun: false, outputDir: "", files: [], effect: "instrumental", flagAlcohol: true });
    useBatch.setState({ status: "running", files: ["/m/a.mp3"] });
    useBatch.getState().openScreen();
    expect(useBatch.getState().files).toEqual(["/m/a.mp3"]);
  });

  it("adds only audio files, in order, and says when the dialog failed", async () => {
    useBatch.setState({ files: ["/m/z.mp3"] });
    byName.SelectAudioFilesForBatch.mockResolvedValueOnce(["/m/b.FLAC", "/m/notes.txt", "/m/a.mp3"]);
    await useBatch.getState().addFiles();
    expect(useBatch.getState().files).toEqual(["/m/z.mp3", "/m/b.FLAC", "/m/a.mp3"]);
    byName.SelectAudioFilesForBatch.mockRejectedValueOnce(new Error("no dialog"));
    await useBatch.getState().addFiles();
    expect(useBatch.getState().notice).toBe("Failed to select files: no dialog");
  });

  it("an availability lookup that fails reads unavailable; only the newest lookup lands", async () => {
    App.GetBatchInstrumentalAvailability.mockRejectedValueOnce(new Error("offline"));
    await useBatch.getState().checkAvailability();
    expect(useBatch.getState().availability).toBe("unavailable");
    let first!: (v: string) => void;
    App.GetBatchInstrumentalAvailability.mockImplementationOnce(() => new Promise((r) => (first = r)));
    App.GetBatchInstrumentalAvailability.mockResolvedValueOnce("cap-reached");
    const a = useBatch.getState().checkAvailability();
    await vi.waitFor(() => expect(first).toBeDefined());
    await useBatch.getState().checkAvailability();
    first("available");
    await a;
    expect(useBatch.getState().availability).toBe("cap-reached");
  });
});
