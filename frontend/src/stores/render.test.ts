// The edited result is dropped when the edits around instrumental words change, and kept
// otherwise.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/methods", () => ({ App: { WriteLog: vi.fn().mockResolvedValue(null), CloseEditorInstrumentalSession: vi.fn().mockResolvedValue(null) } }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { useRender } from "./render";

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
