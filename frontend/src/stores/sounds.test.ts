// The chosen replacement sound: its label, removal, what a change does to the edited result,
// "Use for selection", and the export that plays it.
import { beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  WriteLog: vi.fn().mockResolvedValue(null),
  CloseEditorInstrumentalSession: vi.fn().mockResolvedValue(null),
  ListCustomSounds: vi.fn(),
  DeleteCustomSound: vi.fn(),
  GetBesideOriginalFileName: vi.fn(),
  SelectSaveFile: vi.fn(),
  ProcessAudio: vi.fn(),
  ProcessAudioWithSound: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

import { soundLabel } from "../lib/sounds";
import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { createRegion, setActiveRegion } from "./regions";
import { applySoundToSelection, useRender } from "./render";
import { useSounds } from "./sounds";

const horn = { id: "s1", name: "Horn" };
const entry = (word: string, start: number, action: string) => ({ word, start, end: start + 0.5, confidence: 1, action, selectionSource: "manual" as const });

beforeEach(() => {
  vi.clearAllMocks();
  useEditor.setState({ selection: [], regions: [], activeRegionId: null, defaultRegionEffect: "mute", effectForAll: null, transcript: null });
  useMessages.setState({ busy: false, selectedFile: "/music/Song.mp3", editedReady: true, errorMessage: "" });
  useSounds.setState({ library: [horn], chosenId: "s1", volume: 0.7, working: false, error: "", notice: "" });
});

describe("sound label", () => {
  it.each([
    ["a chosen sound", [horn], "s1", "My Sound: Horn"],
    ["none chosen", [horn], "", "Scratch"],
    ["chosen but gone from the library", [], "s1", "Scratch"],
  ])("%s", (_n, library, id, want) => expect(soundLabel(library, id)).toBe(want));
});

describe("changing the sound", () => {
  it.each([
    ["a scratch word", [entry("a", 0, "scratch")], "mute", true],
    ["a region on the default scratch", [], "scratch", true],
    ["no scratch edit", [entry("a", 0, "beep")], "mute", false],
  ])("with %s", (_n, selection, regionDefault, dropped) => {
    useEditor.setState({ selection, defaultRegionEffect: regionDefault });
    if (regionDefault === "scratch") useEditor.setState({ regions: [{ id: "r", start: 1, end: 2, source: "manual", createdAt: 1 }] });
    useMessages.setState({ editedReady: true });
    useSounds.getState().setVolume(0.5);
    expect(useMessages.getState().editedReady).toBe(!dropped);
  });

  it("removing the chosen sound returns scratch edits to the built-in one", async () => {
    backend.DeleteCustomSound.mockResolvedValue(null);
    backend.ListCustomSounds.mockResolvedValue([]);
    await useSounds.getState().remove();
    expect(backend.DeleteCustomSound).toHaveBeenCalledWith("s1");
    const s = useSounds.getState();
    expect(soundLabel(s.library, s.chosenId)).toBe("Scratch");
    expect(s.notice).toBe("Sound removed. Scratch edits now use the built-in sound.");
  });

  it("a failed removal keeps the choice and shows why", async () => {
    backend.DeleteCustomSound.mockRejectedValue(new Error("permission denied"));
    await useSounds.getState().remove();
    expect(useSounds.getState()).toMatchObject({ chosenId: "s1", error: "permission denied", working: false });
  });
});

describe("Use for selection and the export", () => {
  it("puts scratch on every word and the active region, and drops the edited result", () => {
    useEditor.setState({ selection: [entry("a", 0, "mute"), entry("b", 1, "beep")] });
    createRegion(3, 4, 1, () => 0);
    createRegion(5, 6, 2, () => 0);
    setActiveRegion(useEditor.getState().regions[0].id);
    useMessages.setState({ editedReady: true });
    applySoundToSelection();
    const e = useEditor.getState();
    expect(e.selection.map((x) => x.action)).toEqual(["scratch", "scratch"]);
    expect(e.regions.map((r) => r.effect)).toEqual(["scratch", "mute"]);
    expect(useMessages.getState().editedReady).toBe(false);
    expect(useSounds.getState().notice).toBe("Applied to your selection. Click “Process edits” to hear the result.");
  });

  it("renders with the sound, its volume and the region words", async () => {
    useEditor.setState({ selection: [entry("a", 0, "scratch")] });
    createRegion(3, 4, 77, () => 0);
    backend.SelectSaveFile.mockResolvedValue("/out/Song.mp3");
    backend.ProcessAudioWithSound.mockResolvedValue(null);
    await useRender.getState().process();
    const [src, out, words, format, id, volume] = backend.ProcessAudioWithSound.mock.calls[0];
    expect([src, out, format, id, volume]).toEqual(["/music/Song.mp3", "/out/Song.mp3", "mp3", "s1", 0.7]);
    expect(words.map((w: { word: string; action: string }) => [w.word, w.action])).toEqual([
      ["a", "scratch"],
      ["manual-region-77", "mute"],
    ]);
    expect(backend.ProcessAudio).not.toHaveBeenCalled();
    useRender.setState({ completeOpen: false });
  });

  it("refuses to start while a library operation runs", async () => {
    useEditor.setState({ selection: [entry("a", 0, "scratch")] });
    useSounds.setState({ working: true });
    await useRender.getState().process();
    expect(useMessages.getState().errorMessage).toBe("Your sound is still loading. Wait a moment, then create the edited audio again.");
    expect(backend.SelectSaveFile).not.toHaveBeenCalled();
  });
});
