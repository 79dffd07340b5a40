// The edited result is dropped when the edits around instrumental words change, and kept
// otherwise; where the save dialog starts.
import { beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  WriteLog: vi.fn().mockResolvedValue(null),
  CloseEditorInstrumentalSession: vi.fn().mockResolvedValue(null),
  GetBesideOriginalFileName: vi.fn(),
  GetOutputFileName: vi.fn(),
  SelectSaveFile: vi.fn(),
  ProcessAudio: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { saveSuggestion, useRender } from "./render";
import { useSettings } from "./settings";

const entry = (word: string, start: number, action: string) => ({ word, start, end: start + 0.5, confidence: 1, action, selectionSource: "manual" as const });

beforeEach(() => {
  useEditor.setState({ selection: [], regions: [] });
  useMessages.setState({ editedReady: true });
  useRender.setState({ note: "Instrumental used mute for 1 word." });
});

describe("discarding the edited result", () => {
  it.each([
    ["an instrumental word added", [], [entry("a", 0, "instrumental")], true],
    ["an instrumental word removed", [entry("a", 0, "instrumental")], [], true],
    ["a plain word added", [entry("a", 0, "mute")], [entry("a", 0, "mute"), entry("b", 1, "beep")], false],
  ] as const)("%s", (_, before, after, dropped) => {
    useEditor.setState({ selection: [...before] });
    useMessages.setState({ editedReady: true });
    useEditor.setState({ selection: [...after] });
    expect(useMessages.getState().editedReady).toBe(!dropped);
  });

  it("a new manual region beside an instrumental word drops it too, and clears the note", () => {
    useEditor.setState({ selection: [entry("a", 0, "instrumental")] });
    useMessages.setState({ editedReady: true });
    useRender.setState({ note: "x" });
    useEditor.setState((s) => ({ regions: [...s.regions, { id: "r", start: 2, end: 3, source: "manual" as const, createdAt: 1 }] }));
    expect(useMessages.getState().editedReady).toBe(false);
    expect(useRender.getState().note).toBe("");
  });
});

describe("the save dialog's start", () => {
  const song = "/music/Song.mp3";
  it.each<[string, string | Error, string]>([
    ["beside the song, under the export's name", "/music/Song (edited).mp3", "/music/Song (edited).mp3"],
    ["beside the song under its own name when the export's would be the song", "", "/music/Song (clean).mp3"],
    ["the bare name when the song's folder cannot be checked", new Error("stat /music: permission denied"), "Song (edited).mp3"],
  ])("%s", async (_name, beside, want) => {
    backend.GetBesideOriginalFileName.mockReset();
    if (beside instanceof Error) backend.GetBesideOriginalFileName.mockRejectedValue(beside);
    else backend.GetBesideOriginalFileName.mockResolvedValue(beside);
    backend.GetOutputFileName.mockResolvedValue("/music/Song (clean).mp3");
    expect(await saveSuggestion(song, "Song (edited).mp3", "mp3")).toBe(want);
    expect(backend.GetBesideOriginalFileName).toHaveBeenCalledWith(song, "Song (edited).mp3");
  });

  it("an export without Save beside original asks with the suffixed name in the song's folder", async () => {
    vi.clearAllMocks();
    useSettings.setState({ suffixEnabled: true, suffix: " (edited)", outputFormat: "opus" });
    useMessages.setState({ busy: false, selectedFile: song });
    useRender.setState({ saveBeside: false });
    useEditor.setState({ selection: [entry("a", 0, "mute")] });
    backend.GetBesideOriginalFileName.mockImplementation(async (_s: string, name: string) => `/music/${name}`);
    backend.SelectSaveFile.mockResolvedValue("");
    await useRender.getState().process();
    expect(backend.SelectSaveFile).toHaveBeenCalledWith("/music/Song (edited).opus", "opus");
    expect(backend.ProcessAudio).not.toHaveBeenCalled();
  });
});
