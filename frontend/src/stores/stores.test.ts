// Store behaviour against a stubbed backend: what the update check, the output format and the
// status timer do with each answer.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  CheckForAppUpdate: vi.fn(),
  GetConfig: vi.fn(),
  SetConfig: vi.fn(),
  GetAISettings: vi.fn(),
  SaveAISettings: vi.fn(),
  WriteLog: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ bridge: () => ({ openURL: vi.fn(), transport: { kind: "http" } }), openURL: vi.fn() }));

import { useAppUpdate } from "./appUpdate";
import { useMessages } from "./messages";
import { useSettings } from "./settings";
import { useSession } from "./session";

const update = { version: "v9.0.0", downloadUrl: "https://releases.example/desktop/v9.0.0/x.tar.gz" };

beforeEach(() => {
  localStorage.clear();
  useAppUpdate.setState({ status: "idle", update: null, openError: false, opening: false });
  useSettings.setState({ checkUpdatesOnStartup: true, outputFormat: "mp3" });
});
afterEach(() => {
  vi.clearAllMocks();
  vi.useRealTimers();
});

describe("application update check", () => {
  it.each<[string, boolean, () => Promise<unknown>, string]>([
    ["start-up finds an update", false, async () => update, "available"],
    ["start-up finds none", false, async () => null, "idle"],
    ["start-up fails", false, async () => Promise.reject(new Error("offline")), "idle"],
    ["manual finds an update", true, async () => update, "available"],
    ["manual finds none", true, async () => null, "current"],
    ["manual fails", true, async () => Promise.reject(new Error("offline")), "check-error"],
  ])("%s → %s", async (_name, manual, answer, status) => {
    backend.CheckForAppUpdate.mockImplementation(answer);
    await useAppUpdate.getState().check(manual);
    expect(useAppUpdate.getState().status).toBe(status);
  });

  it("asks nothing at start while the start-up check is off, but a manual check still runs", async () => {
    useSettings.getState().setCheckUpdatesOnStartup(false);
    backend.CheckForAppUpdate.mockResolvedValue(update);
    await useAppUpdate.getState().check(false);
    expect(backend.CheckForAppUpdate).not.toHaveBeenCalled();
    await useAppUpdate.getState().check(true);
    expect(useAppUpdate.getState()).toMatchObject({ status: "available", update });
  });

  it("discards the start-up result when the setting is turned off while it runs, and runs once at a time", async () => {
    let answer: (u: typeof update) => void = () => {};
    backend.CheckForAppUpdate.mockReturnValue(new Promise((r) => (answer = r)));
    const running = useAppUpdate.getState().check(false);
    await useAppUpdate.getState().check(true); // ignored: a check is running
    expect(backend.CheckForAppUpdate).toHaveBeenCalledTimes(1);
    useSettings.getState().setCheckUpdatesOnStartup(false);
    answer(update);
    await running;
    expect(useAppUpdate.getState().status).toBe("idle");
  });
});

describe("output format", () => {
  it("changes only after the backend took it", async () => {
    backend.GetConfig.mockResolvedValue({ apiKey: "k", inputFile: "/in.mp3", outputFile: "", wordsToEdit: null });
    backend.SetConfig.mockRejectedValueOnce(new Error("disk full"));
    await expect(useSettings.getState().setOutputFormat("opus")).rejects.toThrow("disk full");
    expect(useSettings.getState().outputFormat).toBe("mp3");
    expect(localStorage.getItem("tessaro_output_format")).toBeNull();

    backend.SetConfig.mockResolvedValueOnce(null);
    await useSettings.getState().setOutputFormat("opus");
    expect(backend.SetConfig).toHaveBeenLastCalledWith({
      apiKey: "k",
      inputFile: "/in.mp3",
      outputFile: "",
      wordsToEdit: [],
      fastTranscription: true,
      outputFormat: "opus",
    });
    expect(useSettings.getState().outputFormat).toBe("opus");
    expect(localStorage.getItem("tessaro_output_format")).toBe("opus");
  });
});

describe("status message", () => {
  it.each<[string, string | undefined, number]>([
    ["Saved", "free", 4000],
    ["rate limit exceeded", "free", 9000],
    ["rate limit exceeded", "pro", 4000],
  ])("%j for a %s user stays %d ms", (message, tier, ms) => {
    vi.useFakeTimers();
    useSession.setState({ subscription: { tier } });
    useMessages.getState().showStatus(message);
    vi.advanceTimersByTime(ms - 1);
    expect(useMessages.getState().statusMessage).toBe(message);
    vi.advanceTimersByTime(1);
    expect(useMessages.getState().statusMessage).toBe("");
  });

  it("restarts the timer for a newer message", () => {
    vi.useFakeTimers();
    useMessages.getState().showStatus("first");
    vi.advanceTimersByTime(3000);
    useMessages.getState().showStatus("second");
    vi.advanceTimersByTime(3000);
    expect(useMessages.getState().statusMessage).toBe("second");
    vi.advanceTimersByTime(1000);
    expect(useMessages.getState().statusMessage).toBe("");
  });
});
