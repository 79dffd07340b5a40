// The batch tool's status card, the rows of a run and the row player, rendered with their
// stores against a stubbed backend.
import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  App: { GetAudioURL: vi.fn(), GetBatchInstrumentalAvailability: vi.fn() },
  byName: { IsCLIInstalled: vi.fn(), GetCLIVersion: vi.fn(), InstallCLI: vi.fn(), AbortCLIBatch: vi.fn(), SpawnCLIBatch: vi.fn() },
}));
const listeners = vi.hoisted(() => new Map<string, Set<(d: unknown) => void>>());
vi.mock("../bridge/methods", () => backend);
vi.mock("../bridge/bridge", () => ({
  bridge: () => ({ openURL: vi.fn(), transport: { kind: "http" } }),
  openURL: vi.fn(async () => {}),
  on: (name: string, fn: (d: unknown) => void) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name)!.add(fn);
    return () => listeners.get(name)!.delete(fn);
  },
}));

vi.mock("../stores/cloudClient", () => ({
  getApiKey: vi.fn(async () => "key-1"),
  cloudBase: () => "https://cloud.test",
  backendCloudBase: () => "https://cloud.test",
  recordClient: () => ({ authStore: { isValid: false, token: "", clear() {}, record: null } }),
}));

import { CliCard } from "../account/CliCard";
import { TooltipProvider } from "../ui/Tooltip";
import type { BatchRow } from "../lib/batch";
import { useBatch } from "../stores/batch";
import { useCli } from "../stores/cli";
import { useRowPlayer } from "../stores/rowPlayer";
import { BatchOptions } from "./BatchOptions";
import { BatchProgress } from "./BatchProgress";

const { App, byName } = backend;
// jsdom lays nothing out; the seek slider measures its thumb.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
const emit = (name: string, data: unknown) => act(() => listeners.get(name)?.forEach((fn) => fn(data)));
const listening = (name: string) => listeners.get(name)?.size ?? 0;

beforeEach(() => {
  useCli.setState({ ...useCli.getInitialState() });
  useBatch.setState({ ...useBatch.getInitialState(), availability: "available" });
  useRowPlayer.getState().release();
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  listeners.clear();
});

describe("the batch tool's status card", () => {
  it("installs with the backend's status texts and then shows the version", async () => {
    byName.IsCLIInstalled.mockResolvedValue(false);
    let finish!: (v: string) => void;
    byName.InstallCLI.mockImplementation(() => new Promise((r) => (finish = r)));
    render(<CliCard />);
    expect(await screen.findByText("Not installed")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Install Tessaro CLI" }));
    expect(screen.getByTestId("cli-install-status")).toHaveTextContent("Starting...");
    expect(screen.queryByRole("button", { name: /Install/ })).toBeNull();
    // Focus stays in the card while its button is away, and comes back to it.
    expect(screen.getByTestId("cli-install-status").parentElement).toHaveFocus();
    emit("cli:install:status", "Downloading tessaro v1.2.31...");
    expect(screen.getByTestId("cli-install-status")).toHaveTextContent("Downloading tessaro v1.2.31...");
    emit("cli:install:status", "");
    expect(screen.getByTestId("cli-install-status")).toHaveTextContent("Installing...");
    await act(async () => finish("tessaro 1.2.31"));
    expect(screen.getByText("Installed")).toBeInTheDocument();
    expect(screen.getByTestId("cli-version")).toHaveTextContent("tessaro 1.2.31");
    expect(screen.getByRole("button", { name: "Reinstall / Update" })).toHaveFocus();
    expect(listening("cli:install:status")).toBe(0);
  });

  it("shows a failed install under the card and ends the subscription", async () => {
    byName.IsCLIInstalled.mockResolvedValue(false);
    byName.InstallCLI.mockRejectedValue(new Error("Error: CLI release v1.2.31 has no checksum for tessaro.tar.gz"));
    render(<CliCard />);
    await userEvent.click(await screen.findByRole("button", { name: "Install Tessaro CLI" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("CLI release v1.2.31 has no checksum for tessaro.tar.gz");
    expect(screen.getByText("Not installed")).toBeInTheDocument();
    expect(listening("cli:install:status")).toBe(0);
  });

  it("asks again when the tool was updated, and counts a failed question as not installed", async () => {
    byName.IsCLIInstalled.mockRejectedValueOnce(new Error("boom"));
    const view = render(<CliCard />);
    expect(await screen.findByText("Not installed")).toBeInTheDocument();
    byName.IsCLIInstalled.mockResolvedValue(true);
    byName.GetCLIVersion.mockResolvedValue("tessaro 1.3.0");
    emit("cli:updated", "v1.3.0");
    expect(await screen.findByText("tessaro 1.3.0")).toBeInTheDocument();
    view.unmount();
    expect(listening("cli:updated")).toBe(0);
  });
});

const rowsOf = (...list: BatchRow[]) => Object.fromEntries(list.map((r) => [r.index, r]));
const renderRun = (rows: BatchRow[], extra: Record<string, unknown> = {}) => {
  useBatch.setState({ rows: rowsOf(...rows), status: "done", ...extra });
  return render(
    <TooltipProvider>
      <BatchProgress />
    </TooltipProvider>,
  );
};
const rowNamed = (name: string) => screen.getAllByTestId("batch-row").find((r) => r.textContent?.includes(name))!;

describe("rows of a run", () => {
  it("show failures with their upgrade buttons and codes, the summary and the retry controls", () => {
    renderRun(
      [
        { index: 1, file: "/m/a.mp3", status: "error", stage: "billing", error: "refused", backendCode: "DAILY_SONG_LIMIT" },
        { index: 2, file: "/m/b.mp3", status: "error", stage: "song_too_long", error: "Too long: 0:08 is over your plan's 0-minute song limit.", backendCode: "SONG_TOO_LONG" },
        { index: 3, file: "/m/c.mp3", status: "done", output: "/m/c (clean).mp3", wordsMuted: 2, aiStatus: "disabled" },
      ],
      { summary: { succeeded: 1, failed: 2, totalWordsMuted: 2 }, exitCode: 1 },
    );
    const daily = within(rowNamed("a.mp3"));
    expect(daily.getByTestId("row-error")).toHaveTextContent("Daily song limit reached — Upgrade for more");
    expect(daily.getByText("DAILY_SONG_LIMIT")).toBeInTheDocument();
    const long = within(rowNamed("b.mp3"));
    expect(long.getByTestId("row-error")).toHaveTextContent(/^Too long: 0:08 is over your plan's 0-minute song limit\.$/);
    expect(within(rowNamed("c.mp3")).getByText("Database review")).toBeInTheDocument();
    expect(within(rowNamed("c.mp3")).getByTestId("row-muted")).toHaveTextContent("2 muted");
    expect(screen.getByTestId("batch-summary")).toHaveTextContent("1 succeeded2 failed2 words mutedExit: 1");
    expect(screen.getByRole("button", { name: "Retry All Failed (2)" })).toBeEnabled();
    expect(screen.getAllByRole("button", { name: "Retry" })).toHaveLength(2);
  });

  it("a summary without failures leaves the failed count out", () => {
    renderRun([{ index: 1, file: "/m/a.mp3", status: "done" }], { summary: { succeeded: 2, failed: 0, totalWordsMuted: 0 }, exitCode: 0 });
    expect(screen.getByTestId("batch-summary")).toHaveTextContent(/^2 succeeded0 words mutedExit: 0$/);
  });

  it("while running: waiting texts, stage lines, the count complete and no retry", () => {
    renderRun(
      [
        { index: 1, file: "/m/a.mp3", status: "done" },
        { index: 2, file: "/m/b.mp3", status: "processing", stage: "queued" },
        { index: 3, file: "/m/c.mp3", status: "processing", stage: "rendering", current: 40, total: 100 },
        { index: 4, file: "/m/d.mp3", status: "pending" },
        { index: 5, file: "/m/e.mp3", status: "error", error: "x" },
      ],
      { status: "running", startTime: Date.now() },
    );
    expect(within(rowNamed("b.mp3")).getByText("Waiting for a free transcription slot…")).toBeInTheDocument();
    expect(within(rowNamed("c.mp3")).getByTestId("row-stage")).toHaveTextContent("rendering 40 of 100");
    expect(within(rowNamed("d.mp3")).getByText("Waiting to start")).toBeInTheDocument();
    expect(screen.getByTestId("batch-summary")).toHaveTextContent("2 / 5 complete");
    expect(screen.getByTestId("batch-elapsed")).toHaveTextContent("0:00");
    expect(screen.queryByRole("button", { name: /Retry/ })).toBeNull();
  });

  it("detections open by click and by keyboard", async () => {
    renderRun([
      {
        index: 1,
        file: "/m/a.mp3",
        status: "done",
        flaggedWords: [
          { word: "shit", start: 1.2, end: 1.5, confidence: 0.9, action: "lowpass" },
          { word: "weed", start: 3, end: 3.25, confidence: 0, aiReason: "drug reference" },
        ],
      },
    ]);
    const toggle = screen.getByRole("button", { name: "Click to view detections" });
    await userEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    expect(toggle).toHaveTextContent("2 detected occurrences:");
    expect(screen.getByText("shit").closest("li")).toHaveTextContent("shit 1.20s–1.50s · 90% · Filter Out");
    expect(screen.getByText("weed").closest("li")).toHaveTextContent("weed 3.00s–3.25s AI: drug reference");
    toggle.focus();
    await userEvent.keyboard("{Enter}");
    expect(screen.getByRole("button", { name: "Click to view detections" })).toHaveAttribute("aria-expanded", "false");
    await userEvent.keyboard(" ");
    expect(toggle).toHaveAttribute("aria-expanded", "true");
  });
});

describe("the row player", () => {
  let play: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  });
  afterEach(() => play.mockRestore());

  const rows: BatchRow[] = [
    { index: 1, file: "/m/a.mp3", status: "done", output: "/o/a (clean).mp3" },
    { index: 2, file: "/m/b.mp3", status: "done", output: "/o/b (clean).mp3" },
  ];

  it("plays, pauses and resumes a row; a newer press on another row supersedes the older load", async () => {
    let slow!: (v: string) => void;
    App.GetAudioURL.mockImplementationOnce(() => new Promise((r) => (slow = r))).mockResolvedValue("/bridge/media/b0b0");
    renderRun(rows);
    await userEvent.click(screen.getByRole("button", { name: "Play a (clean).mp3" }));
    await userEvent.click(screen.getByRole("button", { name: "Play b (clean).mp3" }));
    await act(async () => slow("/bridge/media/a0a0"));
    expect(useRowPlayer.getState()).toMatchObject({ row: 2, state: "playing" });
    expect(App.GetAudioURL).toHaveBeenLastCalledWith("/o/b (clean).mp3");
    await userEvent.click(screen.getByRole("button", { name: "Pause b (clean).mp3" }));
    expect(useRowPlayer.getState().state).toBe("paused");
    useRowPlayer.setState({ duration: 10, position: 9.97 });
    await userEvent.click(screen.getByRole("button", { name: "Play b (clean).mp3" }));
    expect(useRowPlayer.getState().state).toBe("playing");
    expect(App.GetAudioURL).toHaveBeenCalledTimes(2);
    expect(screen.getByTestId("row-player")).toHaveTextContent("0:09");
  });

  it("a failure resets the player and shows the notice", async () => {
    App.GetAudioURL.mockRejectedValue(new Error("file is gone"));
    renderRun(rows);
    await userEvent.click(screen.getByRole("button", { name: "Play a (clean).mp3" }));
    await vi.waitFor(() => expect(useBatch.getState().notice).toBe("Failed to play edited audio: file is gone"));
    expect(useRowPlayer.getState()).toMatchObject({ row: null, state: "idle" });
  });
});

describe("the options panel", () => {
  it("offers a new availability check when the last one failed, and starts only with files, the tool and an allowed effect", async () => {
    useBatch.setState({ availability: "unavailable", files: [] });
    useCli.setState({ installed: true });
    App.GetBatchInstrumentalAvailability.mockResolvedValue("not-eligible");
    render(<BatchOptions />);
    expect(screen.getByRole("combobox", { name: "Effect" })).toHaveTextContent("Mute");
    expect(screen.getByTestId("effect-help")).toHaveTextContent("Couldn’t check Instrumental availability.");
    expect(screen.getByRole("button", { name: "Start Batch" })).toBeDisabled();
    expect(screen.getByTestId("batch-file-count")).toHaveTextContent("0 files");
    await userEvent.click(screen.getByRole("button", { name: "Retry check" }));
    expect(await screen.findByText("Instrumental is not available for this account right now.")).toBeInTheDocument();
    act(() => useBatch.setState({ files: ["/m/a.mp3"] }));
    expect(screen.getByTestId("batch-file-count")).toHaveTextContent("1 file");
    expect(screen.getByRole("button", { name: "Start Batch" })).toBeEnabled();
    act(() => useCli.setState({ installed: false }));
    expect(screen.getByRole("button", { name: "Start Batch" })).toBeDisabled();
    act(() => useBatch.setState({ status: "running" }));
    expect(screen.getByRole("button", { name: "Abort Batch" })).toBeEnabled();
    expect(screen.getByRole("button", { name: /Browse/ })).toBeDisabled();
    expect(screen.getByRole("switch", { name: "Dry run" })).toBeDisabled();
  });

  it("while Instrumental is being checked it stays chosen and nothing may start", () => {
    useBatch.setState({ availability: "checking", files: ["/m/a.mp3"] });
    useCli.setState({ installed: true });
    render(<BatchOptions />);
    expect(screen.getByRole("combobox", { name: "Effect" })).toHaveTextContent("Instrumental");
    expect(screen.getByTestId("effect-help")).toHaveTextContent("Checking Instrumental availability…");
    expect(screen.getByRole("button", { name: "Start Batch" })).toBeDisabled();
  });
});
