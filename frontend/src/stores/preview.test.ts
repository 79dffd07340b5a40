// A word or region heard with its effect: the span asked of the backend, the edit sent with
// it (selection and regions, the chosen sound and volume as they are at that moment), only the
// newest request heard, and what the page says of instrumental words.
import { beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  WriteLog: vi.fn().mockResolvedValue(null),
  CloseEditorInstrumentalSession: vi.fn().mockResolvedValue(null),
  RenderPreview: vi.fn(),
  GetAudioURL: vi.fn(),
  GetWaveformPeaks: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

import { FakeMedia } from "../player/fakeMedia";
import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { usePlayer } from "./player";
import { INSTRUMENTAL_PREVIEW_NOTE, previewSpan, setPreviewElementMaker } from "./preview";
import { useSounds } from "./sounds";

const entry = (word: string, start: number, action: string) => ({ word, start, end: start + 0.5, confidence: 1, action, selectionSource: "manual" as const });
let el: FakeMedia;

beforeEach(() => {
  vi.clearAllMocks();
  el = new FakeMedia(5);
  el.play = vi.fn(async () => {
    el.paused = false;
  });
  setPreviewElementMaker(() => el as unknown as HTMLAudioElement);
  useEditor.setState({ selection: [], regions: [], activeRegionId: null, defaultRegionEffect: "mute", transcript: null });
  useMessages.setState({ selectedFile: "/music/Song.mp3", errorMessage: "", statusMessage: "" });
  useSounds.setState({ chosenId: "", volume: 0.7 });
  backend.RenderPreview.mockImplementation(async (_f: string, _w: unknown, _s: string, _v: number, start: number, end: number) => ({
    url: `/bridge/media/p${start}`,
    start,
    end,
    instrumentalMuted: 0,
  }));
});

describe("preview span", () => {
  it.each([
    ["two seconds either side", { start: 10, end: 10.4 }, 0, [8, 12.4]],
    ["not before the song", { start: 0.5, end: 0.9 }, 0, [0, 2.9]],
    ["not past a known end", { start: 9, end: 9.5 }, 10, [7, 10]],
  ])("%s", (_n, w, duration, [start, end]) => {
    const s = previewSpan(w, duration);
    expect(s.start).toBeCloseTo(start, 9);
    expect(s.end).toBeCloseTo(end, 9);
  });
});

describe("playing a word with its effect", () => {
  it("sends the edit as the export would get it, with the sound and volume chosen now", async () => {
    useEditor.setState({
      selection: [entry("darn", 10, "beep"), entry("heck", 30, "scratch")],
      regions: [{ id: "r1", start: 50, end: 51, effect: "", createdAt: 7, source: "manual" }],
    } as never);
    useSounds.setState({ chosenId: "s1", volume: 0.4 });
    await usePlayer.getState().playWord({ start: 10, end: 10.5 });
    const [file, words, sound, volume, start, end] = backend.RenderPreview.mock.calls[0];
    expect([file, sound, volume, start, end]).toEqual(["/music/Song.mp3", "s1", 0.4, 8, 12.5]);
    expect(words.map((w: { word: string; action: string }) => `${w.word}:${w.action}`)).toEqual(["darn:beep", "heck:scratch", "manual-region-7:mute"]);
    expect(el.src).toBe("/bridge/media/p8");
    expect(el.play).toHaveBeenCalled();

    // Another volume and another effect: the next preview is rendered with them.
    useSounds.setState({ volume: 0.9 });
    useEditor.setState({ selection: [entry("darn", 10, "reverse")] } as never);
    await usePlayer.getState().playRegion({ start: 10, end: 10.5 });
    const [, again, , louder] = backend.RenderPreview.mock.calls[1];
    expect(louder).toBe(0.9);
    expect(again.map((w: { action: string }) => w.action)).toEqual(["reverse", "mute"]);
  });

  it("plays only the newest of two requests", async () => {
    let release: () => void = () => {};
    backend.RenderPreview.mockImplementationOnce(
      (_f: string, _w: unknown, _s: string, _v: number, start: number, end: number) =>
        new Promise((resolve) => {
          release = () => resolve({ url: "/bridge/media/old", start, end, instrumentalMuted: 0 });
        }),
    );
    const first = usePlayer.getState().playWord({ start: 4, end: 4.5 });
    await usePlayer.getState().playWord({ start: 20, end: 20.5 });
    release();
    await first;
    expect(el.src).toBe("/bridge/media/p18");
    expect(el.play).toHaveBeenCalledTimes(1);
  });

  it("says instrumental words are silent, and reports a failure", async () => {
    backend.RenderPreview.mockResolvedValueOnce({ url: "/bridge/media/i", start: 1, end: 5, instrumentalMuted: 1 });
    await usePlayer.getState().playWord({ start: 3, end: 3.4 });
    expect(useMessages.getState().statusMessage).toBe(INSTRUMENTAL_PREVIEW_NOTE);

    backend.RenderPreview.mockRejectedValueOnce(new Error("invalid preview span 3.000-3.000 s"));
    await usePlayer.getState().playRegion({ start: 3, end: 3 });
    expect(useMessages.getState().errorMessage).toBe("Error playing manual region: invalid preview span 3.000-3.000 s");

    useMessages.setState({ selectedFile: null, errorMessage: "" });
    await usePlayer.getState().playWord({ start: 3, end: 3.4 });
    expect(useMessages.getState().errorMessage).toBe("Error playing word: No audio file loaded");
  });
});
