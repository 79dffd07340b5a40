// Undo and redo of the review's edits with the real stores: every kind of edit goes back and
// comes again as one step, steps that change nothing are not kept, the history holds 200 steps,
// and a new song or a new transcription starts a new one.
import { beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  WriteLog: vi.fn(async () => null),
  CloseEditorInstrumentalSession: vi.fn(async () => null),
  AnalyzeTranscript: vi.fn(),
  TranscribeWithTessaro: vi.fn(),
  GetAISettings: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));
vi.mock("./cloudClient", () => ({
  cloudBase: () => "",
  backendCloudBase: () => "",
  getApiKey: async () => "key",
  recordClient: () => ({ authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));

import { History, HISTORY_LIMIT } from "../lib/history";
import { chooseEffect, useReview } from "../editor/review";
import { useEditor } from "./editor";
import { historySize, useHistory } from "./history";
import { useMessages } from "./messages";
import { clearRegions, createRegion, deleteRegion, setActiveRegion, setRegionEffect } from "./regions";
import { applySoundToSelection, useRender } from "./render";
import { useSettings } from "./settings";
import { useWords } from "./words";

const w = (word: string, i: number) => ({ word, start: i, end: i + 0.5, confidence: 1 });
const WORDS = ["oh", "damn", "it", "damn", "hell"].map(w);
const ed = () => useEditor.getState();
// What an undo must bring back.
const edits = () => {
  const s = ed();
  return {
    selection: s.selection.map((e) => `${e.word}@${e.start}:${e.action}:${e.selectionSource}`),
    dismissed: [...s.dismissed].sort(),
    regions: s.regions.map((r) => `${r.start}-${r.end}:${r.effect}`),
    defaultRegionEffect: s.defaultRegionEffect,
    effectForAll: s.effectForAll,
  };
};

beforeEach(() => {
  ed().clearEditor();
  useMessages.getState().selectFile("/s.mp3");
  useWords.setState({ words: new Set(["damn", "hell"]) });
  useSettings.setState({ aiSettings: { enabled: true } });
  useEditor.setState({ transcript: { text: "", words: WORDS, tessaroSessionId: "", instrumentalState: "" } });
});

// Two regions, the second active, and "oh" selected: the ground most edits start from.
const ground = () => {
  ed().wordClick(0, true);
  createRegion(10, 12, 1, () => 0);
  createRegion(20, 23, 2, () => 0);
};

describe("every edit is one step back and forth", () => {
  it.each<[string, () => void | Promise<void>]>([
    ["selecting a word and its twins", () => ed().wordClick(1, false)],
    ["removing a word", () => ed().wordClick(0, true)],
    ["a word's effect", () => ed().setEntryAction(ed().selection[0], "beep")],
    ["an effect key on an unselected word (selected and given the effect)", () => {
      useReview.setState({ cursor: 4 });
      chooseEffect("reverse", document.body);
    }],
    ["Effect for all…", () => ed().applyToAll("lowpass")],
    ["Effect for all… at random", () => ed().applyToAll("random", () => 0.5)],
    ["Use for selection", () => applySoundToSelection()],
    ["Select all suspected", () => ed().selectAllSuspected()],
    ["setting a region", () => createRegion(30, 31, 3, () => 0)],
    ["changing a region's effect", () => setRegionEffect("white_noise")],
    ["deleting a region", () => deleteRegion()],
    ["clearing the regions", () => clearRegions()],
    ["Reset", () => ed().resetEdits()],
    ["the AI review's pre-selection", async () => {
      backend.AnalyzeTranscript.mockResolvedValue({ reviewed: true, ranges: [{ startIndex: 2, endIndex: 2, reason: "context" }] });
      await ed().runReviewOnDemand();
      expect(ed().selection.some((e) => e.selectionSource === "ai" && e.word === "it")).toBe(true);
    }],
  ])("%s", async (_name, edit) => {
    ground();
    const before = edits();
    const steps = historySize();
    await edit();
    const after = edits();
    expect(after).not.toEqual(before);
    expect(historySize()).toBe(steps + 1);
    ed().undo();
    expect(edits()).toEqual(before);
    expect(useHistory.getState()).toEqual({ canUndo: true, canRedo: true });
    ed().redo();
    expect(edits()).toEqual(after);
    expect(useHistory.getState().canRedo).toBe(false);
  });

  it("an undone region deletion brings the region back active; choosing a region is no step", () => {
    ground();
    const active = ed().activeRegionId;
    const steps = historySize();
    setActiveRegion(ed().regions[0].id);
    setActiveRegion(active);
    expect(historySize()).toBe(steps);
    deleteRegion();
    ed().undo();
    expect(ed().activeRegionId).toBe(active);
  });

  it("a step that changes nothing is not kept, and a new edit drops what could be redone", () => {
    ed().applyToAll("beep");
    const steps = historySize();
    ed().applyToAll("beep"); // the same choice again, nothing selected to change
    ed().selectAllSuspected();
    ed().selectAllSuspected(); // all selected already
    expect(historySize()).toBe(steps + 1);
    ed().undo();
    expect(useHistory.getState().canRedo).toBe(true);
    ed().wordClick(2, true);
    expect(useHistory.getState().canRedo).toBe(false);
    ed().redo();
    expect(ed().selection.map((e) => e.word)).toEqual(["it"]);
  });

  it("undo and redo wait while the editor is busy", () => {
    ed().wordClick(0, true);
    useMessages.getState().setBusy(true);
    ed().undo();
    expect(ed().selection).toHaveLength(1);
    useMessages.getState().setBusy(false);
    ed().undo();
    expect(ed().selection).toHaveLength(0);
  });

  it("a new song and a new transcription start a new history", async () => {
    ed().wordClick(0, true);
    ed().newFile();
    expect(useHistory.getState()).toEqual({ canUndo: false, canRedo: false });

    useMessages.getState().selectFile("/s.mp3");
    useEditor.setState({ transcript: { text: "", words: WORDS, tessaroSessionId: "", instrumentalState: "" } });
    ed().wordClick(0, true);
    ed().undo();
    useSettings.setState({ aiSettings: { enabled: false } });
    backend.TranscribeWithTessaro.mockResolvedValue({ text: "oh damn", words: [w("oh", 0), w("damn", 1)], sessionId: "", instrumentalState: "" });
    await ed().transcribe();
    expect(ed().transcript?.words).toHaveLength(2);
    expect(useHistory.getState()).toEqual({ canUndo: false, canRedo: false });
  });

  it("the render's instrumental result follows an undo like any edit", () => {
    useEditor.setState({ transcript: { text: "", words: WORDS, tessaroSessionId: "s", instrumentalState: "available" } });
    ed().wordClick(0, true);
    expect(ed().selection[0].action).toBe("instrumental");
    useMessages.setState({ editedReady: true });
    useRender.setState({ note: "x" });
    ed().undo();
    expect(useMessages.getState().editedReady).toBe(false);
  });
});

describe("the history itself", () => {
  it(`keeps the last ${HISTORY_LIMIT} steps, folding nested actions into one`, () => {
    let value = 0;
    const h = new History<number>(
      () => value,
      (v) => (value = v),
      (a, b) => a === b,
    );
    for (let i = 0; i < HISTORY_LIMIT + 50; i++)
      h.step(() => {
        value += 1;
        h.step(() => (value += 1));
      });
    expect(h.size).toBe(HISTORY_LIMIT);
    while (h.undo());
    expect(value).toBe(100); // the oldest 50 steps (of 2 each) were let go
    h.redo();
    expect(value).toBe(102);
  });
});
