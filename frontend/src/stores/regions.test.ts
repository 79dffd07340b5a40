// Manual regions as the region bar drives them: marks from the playback position, the active
// region and its effect, removal, and nothing at all while busy.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/methods", () => ({ App: { WriteLog: vi.fn().mockResolvedValue(null), CloseEditorInstrumentalSession: vi.fn().mockResolvedValue(null) } }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

import { player } from "../player/audioPlayer";
import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { cancelMark, clearRegions, createRegion, deleteRegion, markEnd, markStart, setActiveRegion, setRegionEffect } from "./regions";

const at = (t: number) => {
  Object.defineProperty(player().media, "currentTime", { value: t, configurable: true, writable: true });
};
const regions = () => useEditor.getState().regions;

beforeEach(() => {
  useEditor.setState({ regions: [], activeRegionId: null, pendingStart: null, pendingEnd: null, defaultRegionEffect: "mute", selection: [] });
  useMessages.setState({ busy: false });
});

describe("marking a region", () => {
  it("Set start then Set end, marked backwards, makes one active region in order", () => {
    at(12);
    markStart();
    expect(useEditor.getState().pendingStart).toBe(12);
    at(10);
    markEnd();
    expect(regions()).toMatchObject([{ start: 10, end: 12, effect: "mute", source: "manual" }]);
    expect(useEditor.getState()).toMatchObject({ activeRegionId: regions()[0].id, pendingStart: null });
  });

  it.each([
    ["0.09 s long", 4, 4.09],
    ["the same span again, within a millisecond", 2.0005, 1],
  ])("%s adds nothing", (_n, a, b) => {
    createRegion(1, 2, 1, () => 0);
    createRegion(a, b, 2, () => 0);
    expect(regions()).toHaveLength(1);
  });

  it("Cancel drops the pending start; Set end without a start does nothing", () => {
    at(3);
    markStart();
    cancelMark();
    expect(useEditor.getState().pendingStart).toBeNull();
    at(5);
    markEnd();
    expect(regions()).toEqual([]);
  });
});

describe("the active region", () => {
  it("takes an effect that new regions then start with, and is removed alone", () => {
    createRegion(1, 2, 1, () => 0);
    createRegion(3, 4, 2, () => 0);
    const [first, second] = regions();
    setActiveRegion(first.id);
    setRegionEffect("beep");
    expect(regions().map((r) => r.effect)).toEqual(["beep", "mute"]);
    createRegion(5, 6, 3, () => 0);
    expect(regions()[2].effect).toBe("beep");
    setActiveRegion(first.id);
    deleteRegion();
    expect(regions().map((r) => r.id)).toEqual([second.id, regions()[1].id]);
    expect(useEditor.getState().activeRegionId).toBeNull();
    clearRegions();
    expect(regions()).toEqual([]);
  });

  it("nothing changes while busy", () => {
    createRegion(1, 2, 1, () => 0);
    useMessages.setState({ busy: true });
    at(7);
    markStart();
    createRegion(3, 4, 2, () => 0);
    setRegionEffect("beep");
    deleteRegion();
    clearRegions();
    expect(regions()).toHaveLength(1);
    expect(useEditor.getState()).toMatchObject({ pendingStart: null, defaultRegionEffect: "mute" });
  });

  it("Reset edits clears regions, the active one and the marks", () => {
    createRegion(1, 2, 1, () => 0);
    at(3);
    markStart();
    useEditor.getState().resetEdits();
    expect(useEditor.getState()).toMatchObject({ regions: [], activeRegionId: null, pendingStart: null });
  });
});
