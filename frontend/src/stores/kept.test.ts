// Opening a song with a kept review against a stubbed backend: restored at once without a
// transcription and without writing it back, the undo history fresh; edits after it written
// within a second; New file writes what is pending; "Transcribe again" keeps the old review
// until the new transcript replaces it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  GetFileStats: vi.fn(),
  GetAudioURL: vi.fn(),
  LoadKeptReview: vi.fn(),
  SaveKeptReview: vi.fn(),
  KeptReviewsInfo: vi.fn(),
  ForgetKeptReview: vi.fn(),
  ListCustomSounds: vi.fn(),
  TranscribeWithTessaro: vi.fn(),
  AnalyzeTranscript: vi.fn(),
  CloseEditorInstrumentalSession: vi.fn(),
  WriteLog: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn(), transport: { kind: "http" } }) }));
vi.mock("./cloudClient", () => ({
  cloudBase: () => "https://cloud.test",
  backendCloudBase: () => "https://cloud.test",
  getApiKey: async () => "key",
  recordClient: () => ({ authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));

import { keptDocument, type KeptReview } from "../lib/keptReview";
import { useEditor } from "./editor";
import { useHistory } from "./history";
import { useKept } from "./kept";
import { useMessages } from "./messages";
import { useSettings } from "./settings";
import { useSounds } from "./sounds";

const KEY = "c0ffee".padEnd(64, "0");
const SONG = "/music/Kept Song.mp3";
const SOUND = "ab".repeat(32);

// The media element reads the song's length from its head.
class FakeAudio extends EventTarget {
  duration = 42;
  preload = "";
  set src(_v: string) {
    queueMicrotask(() => this.dispatchEvent(new Event("loadedmetadata")));
  }
  removeAttribute() {}
  load() {}
}

function keptReview(): KeptReview {
  const words = ["we", "drink", "cold", "beer"].map((word, i) => ({ word, start: i, end: i + 0.5, confidence: 0.9 }));
  return keptDocument(
    {
      transcript: { text: "we drink cold beer", words: words.map((w, i) => (i === 1 ? { ...w, aiReason: "alcohol" } : w)) },
      aiStatus: "completed",
      aiError: "",
      aiRanges: [{ startIndex: 1, endIndex: 1, reason: "alcohol" }],
      selection: [
        { ...words[1], aiReason: "alcohol", action: "beep", selectionSource: "ai" },
        { ...words[3], action: "scratch", selectionSource: "manual" },
      ],
      dismissed: new Set(["cold-2-2.5"]),
      regions: [{ id: "r1", start: 5, end: 6, source: "manual", createdAt: 1, effect: "reverse" }],
      defaultRegionEffect: "mute",
      effectForAll: null,
    },
    { id: SOUND, volume: 0.35 },
    false,
  )!;
}

const SAVED_AT = new Date(2026, 11, 17, 21, 30).getTime();
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

beforeEach(async () => {
  // The song of the test before is left first (what it had pending is written then).
  useEditor.getState().clearEditor();
  await settle();
  vi.clearAllMocks();
  backend.WriteLog.mockResolvedValue(null);
  backend.GetFileStats.mockResolvedValue({ path: SONG, sizeBytes: 1000, sizeMB: 0.001 });
  backend.GetAudioURL.mockResolvedValue("http://127.0.0.1/media/x");
  backend.SaveKeptReview.mockImplementation(async (key: string, path: string) => ({ key, songName: "Kept Song.mp3", songPath: path, savedAt: Date.now(), bytes: 1 }));
  backend.KeptReviewsInfo.mockResolvedValue({ reviews: [], totalBytes: 0, maxReviewBytes: 1, maxTotalBytes: 2 });
  backend.ListCustomSounds.mockResolvedValue([{ id: SOUND, name: "Horn" }]);
  backend.CloseEditorInstrumentalSession.mockResolvedValue(null);
  useSettings.setState({ aiSettings: { enabled: false } });
  useSounds.setState({ library: [], chosenId: "", volume: 0.7 });
  useEditor.getState().clearEditor();
  // After the player made its own elements: only the length check meets this one.
  vi.stubGlobal("Audio", FakeAudio);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function openKept() {
  backend.LoadKeptReview.mockResolvedValue({ key: KEY, review: JSON.parse(JSON.stringify(keptReview())), savedAt: SAVED_AT, songPath: SONG });
  await useEditor.getState().openPath(SONG, "recent");
}

describe("a song with kept edits", () => {
  it("opens restored at once: no transcription, every edit and the sound back, a fresh history, nothing written back", async () => {
    await openKept();
    expect(backend.TranscribeWithTessaro).not.toHaveBeenCalled();
    const e = useEditor.getState();
    const kept = keptReview();
    expect(e.transcript).toMatchObject({ text: kept.transcript.text, words: kept.transcript.words, tessaroSessionId: "", instrumentalState: "restored" });
    expect(e.selection).toEqual(kept.selection);
    expect(e.regions).toEqual(kept.regions);
    expect([...e.dismissed]).toEqual(["cold-2-2.5"]);
    expect(e.aiStatus).toBe("completed");
    expect(e.aiRanges).toEqual(kept.aiRanges);
    expect(useSounds.getState()).toMatchObject({ chosenId: SOUND, volume: 0.35 });
    expect(useKept.getState()).toMatchObject({ key: KEY, path: SONG, restoredAt: SAVED_AT });
    expect(useMessages.getState()).toMatchObject({ selectedFile: SONG, busy: false, loadingMessage: "" });
    expect(useHistory.getState()).toEqual({ canUndo: false, canRedo: false });
    await new Promise((r) => setTimeout(r, 1200));
    expect(backend.SaveKeptReview).not.toHaveBeenCalled();
  });

  it("an edit after it is written within a second, the last state winning; New file writes at once", async () => {
    await openKept();
    vi.useFakeTimers();
    useEditor.getState().wordClick(0, true); // "we" selected
    useEditor.getState().setEntryAction(useEditor.getState().selection.at(-1)!, "reverse");
    await vi.advanceTimersByTimeAsync(999);
    expect(backend.SaveKeptReview).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.SaveKeptReview).toHaveBeenCalledTimes(1);
    const [key, path, doc] = backend.SaveKeptReview.mock.calls[0];
    expect([key, path]).toEqual([KEY, SONG]);
    expect(doc.selection.at(-1)).toMatchObject({ word: "we", action: "reverse", selectionSource: "manual" });
    expect(doc.sound).toEqual({ id: SOUND, volume: 0.35 });

    useSounds.getState().setVolume(0.9);
    useEditor.getState().newFile();
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.SaveKeptReview).toHaveBeenCalledTimes(2);
    expect(backend.SaveKeptReview.mock.calls[1][2].sound.volume).toBe(0.9);
    expect(backend.SaveKeptReview.mock.calls[1][2].selection.at(-1).action).toBe("reverse");
    // The welcome screen: nothing more is written.
    await vi.advanceTimersByTimeAsync(5000);
    expect(backend.SaveKeptReview).toHaveBeenCalledTimes(2);
    expect(useKept.getState()).toMatchObject({ key: "", restoredAt: null });
  });

  it("Transcribe again writes nothing until the new transcript, which then replaces the kept review", async () => {
    await openKept();
    let answer!: (v: unknown) => void;
    backend.TranscribeWithTessaro.mockReturnValue(Object.assign(new Promise((r) => (answer = r)), { cancel: vi.fn(), callId: "c" }));
    const again = useEditor.getState().transcribeAgain();
    await settle();
    expect(useKept.getState().restoredAt).toBeNull();
    expect(useEditor.getState()).toMatchObject({ transcript: null, selection: [], regions: [] });
    await new Promise((r) => setTimeout(r, 1200));
    expect(backend.SaveKeptReview).not.toHaveBeenCalled();
    answer({ text: "new words", words: [{ word: "new", start: 0, end: 1, confidence: 1 }, { word: "words", start: 1, end: 2, confidence: 1 }], sessionId: "", instrumentalState: "" });
    await again;
    await new Promise((r) => setTimeout(r, 1200));
    expect(backend.SaveKeptReview).toHaveBeenCalledTimes(1);
    expect(backend.SaveKeptReview.mock.calls[0][2]).toMatchObject({ transcript: { text: "new words" }, selection: [], regions: [] });
  });
});

describe("a song without kept edits", () => {
  it("is transcribed, and its transcript kept under the song's key", async () => {
    backend.LoadKeptReview.mockResolvedValue({ key: KEY, review: null, savedAt: null, songPath: null });
    backend.TranscribeWithTessaro.mockResolvedValue({ text: "hello", words: [{ word: "hello", start: 0, end: 1, confidence: 1 }], sessionId: "", instrumentalState: "" });
    await useEditor.getState().openPath(SONG, "drop");
    expect(backend.TranscribeWithTessaro).toHaveBeenCalledTimes(1);
    expect(useKept.getState()).toMatchObject({ key: KEY, restoredAt: null });
    await new Promise((r) => setTimeout(r, 1200));
    expect(backend.SaveKeptReview).toHaveBeenCalledTimes(1);
    expect(backend.SaveKeptReview.mock.calls[0].slice(0, 2)).toEqual([KEY, SONG]);
  });

  it("a kept review this editor cannot read is transcribed instead", async () => {
    backend.LoadKeptReview.mockResolvedValue({ key: KEY, review: { version: 99 }, savedAt: SAVED_AT, songPath: SONG });
    backend.TranscribeWithTessaro.mockResolvedValue({ text: "hello", words: [{ word: "hello", start: 0, end: 1, confidence: 1 }], sessionId: "", instrumentalState: "" });
    await useEditor.getState().openPath(SONG, "drop");
    expect(backend.TranscribeWithTessaro).toHaveBeenCalledTimes(1);
    expect(useKept.getState().restoredAt).toBeNull();
  });
});
