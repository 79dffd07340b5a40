// The editor store against a stubbed backend: late answers of an abandoned transcription or a
// skipped review change nothing; a word the user removed is not selected again by a new review.
import { beforeEach, describe, expect, it, vi } from "vitest";

interface Deferred<T> {
  promise: Promise<T> & { cancel: () => void; callId: string };
  resolve: (v: T) => void;
  cancel: ReturnType<typeof vi.fn>;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  const cancel = vi.fn();
  const p = new Promise<T>((r) => (resolve = r));
  return { promise: Object.assign(p, { cancel, callId: "c" }), resolve, cancel };
}

const backend = vi.hoisted(() => ({
  TranscribeWithTessaro: vi.fn(),
  AnalyzeTranscript: vi.fn(),
  GetAISettings: vi.fn(),
  CloseEditorInstrumentalSession: vi.fn(),
  WriteLog: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));
vi.mock("./cloudClient", () => ({
  cloudBase: () => "https://cloud.test",
  backendCloudBase: () => "https://cloud.test",
  getApiKey: async () => "key",
  recordClient: () => ({ authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));

import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { useSettings } from "./settings";
import { useWords } from "./words";

const w = (word: string, i: number) => ({ word, start: i, end: i + 0.5, confidence: 1 });
const answer = (...texts: string[]) => ({ text: texts.join(" "), words: texts.map(w), sessionId: "", instrumentalState: "" });
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  vi.clearAllMocks();
  backend.WriteLog.mockResolvedValue(null);
  backend.CloseEditorInstrumentalSession.mockResolvedValue(null);
  useEditor.getState().clearEditor();
  useWords.setState({ words: new Set(["damn"]) });
  useSettings.setState({ aiSettings: { enabled: true } });
  useMessages.getState().selectFile("/music/song.mp3");
});

describe("stale generations", () => {
  it("a transcription abandoned by a new file ends quietly and its call is cancelled", async () => {
    const job = deferred<ReturnType<typeof answer>>();
    backend.TranscribeWithTessaro.mockReturnValue(job.promise);
    const run = useEditor.getState().transcribe();
    await settle();
    expect(useMessages.getState().busy).toBe(true);
    useEditor.getState().newFile();
    expect(job.cancel).toHaveBeenCalled();
    job.resolve(answer("a", "damn"));
    await run;
    expect(useEditor.getState().transcript).toBeNull();
    expect(useMessages.getState()).toMatchObject({ busy: false, errorMessage: "", selectedFile: null });
    expect(backend.AnalyzeTranscript).not.toHaveBeenCalled();
  });

  it("a second transcription wins over the first", async () => {
    const first = deferred<ReturnType<typeof answer>>();
    const second = deferred<ReturnType<typeof answer>>();
    backend.TranscribeWithTessaro.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    useSettings.setState({ aiSettings: { enabled: false } });
    const a = useEditor.getState().transcribe();
    await settle();
    const b = useEditor.getState().transcribe();
    await settle();
    second.resolve(answer("second"));
    await b;
    first.resolve(answer("first"));
    await a;
    expect(useEditor.getState().transcript?.words.map((x) => x.word)).toEqual(["second"]);
    expect(useMessages.getState().busy).toBe(false);
  });

  it("a skipped review's late answer selects nothing", async () => {
    const review = deferred<{ reviewed: boolean; ranges: unknown[] }>();
    backend.TranscribeWithTessaro.mockResolvedValue(answer("oh", "damn", "it"));
    backend.AnalyzeTranscript.mockReturnValue(review.promise);
    const run = useEditor.getState().transcribe();
    await vi.waitFor(() => expect(useEditor.getState().aiStatus).toBe("analyzing"));
    expect(backend.AnalyzeTranscript.mock.calls[0][0][3]).toEqual([1]); // the list's match
    useEditor.getState().skipReview();
    expect(review.cancel).toHaveBeenCalled();
    review.resolve({ reviewed: true, ranges: [{ startIndex: 1, endIndex: 1, reason: "profanity" }] });
    await run;
    expect(useEditor.getState()).toMatchObject({ aiStatus: "idle", selection: [] });
    expect(useEditor.getState().transcript?.words[1].aiReason).toBeUndefined();
    expect(useMessages.getState().busy).toBe(false);
  });
});

describe("AI findings and the user's choices", () => {
  it("pre-selects findings, keeps a removed word out on a new run, and fails whole on a bad range", async () => {
    backend.TranscribeWithTessaro.mockResolvedValue(answer("oh", "damn", "it", "burns"));
    backend.AnalyzeTranscript.mockResolvedValue({
      reviewed: true,
      ranges: [
        { startIndex: 1, endIndex: 1, reason: "profanity" },
        { startIndex: 3, endIndex: 3, reason: " violence " },
      ],
    });
    await useEditor.getState().transcribe();
    const s = useEditor.getState();
    expect(s.aiStatus).toBe("completed");
    expect(s.selection.map((e) => [e.word, e.selectionSource, e.aiReason])).toEqual([
      ["damn", "ai", "profanity"],
      ["burns", "ai", "violence"],
    ]);
    expect(useMessages.getState().statusMessage).toBe("AI review complete. Review the selected words before processing.");

    useEditor.getState().wordClick(3, false); // the user removes "burns"
    useEditor.getState().wordClick(0, false); // and selects "oh" by hand
    await useEditor.getState().runReviewOnDemand();
    expect(useEditor.getState().selection.map((e) => e.word)).toEqual(["oh", "damn"]);
    expect(useMessages.getState().statusMessage).toBe("AI review complete. 2 words flagged.");

    backend.AnalyzeTranscript.mockResolvedValue({ reviewed: true, ranges: [{ startIndex: 1, endIndex: 4, reason: "x" }] });
    const before = useEditor.getState().selection;
    await useEditor.getState().runReviewOnDemand();
    expect(useEditor.getState()).toMatchObject({ aiStatus: "failed", aiError: "AI returned an invalid word range." });
    expect(useEditor.getState().selection).toEqual(before);
    expect(useEditor.getState().transcript?.words.some((x) => x.aiReason)).toBe(false);
  });

  it("a failed transcription shows the plan text unchanged and a coded one with its code", async () => {
    backend.TranscribeWithTessaro.mockRejectedValue(new Error("Tessaro cleans songs up to 8 minutes on your plan."));
    await useEditor.getState().transcribe();
    expect(useMessages.getState()).toMatchObject({ errorMessage: "Tessaro cleans songs up to 8 minutes on your plan.", busy: false });
    backend.TranscribeWithTessaro.mockRejectedValue(new Error("upload refused [413] too big"));
    useMessages.getState().dismissError();
    await useEditor.getState().transcribe();
    expect(useMessages.getState().errorMessage).toBe("Error [413]: upload refused too big");
  });
});

describe("selection clicks and choices for all", () => {
  const open = async (...texts: string[]) => {
    useSettings.setState({ aiSettings: { enabled: false } });
    backend.TranscribeWithTessaro.mockReturnValue(Object.assign(Promise.resolve(answer(...texts)), { cancel: vi.fn(), callId: "c" }));
    await useEditor.getState().transcribe();
  };
  const selected = () => useEditor.getState().selection.map((e) => `${e.word}@${e.start}:${e.action}`);

  it("a plain click takes every occurrence, a second takes them out, a Ctrl-click adds only its own", async () => {
    await open("la", "di", "la", "da", "La");
    const click = useEditor.getState().wordClick;
    click(2, false);
    expect(selected()).toEqual(["la@0:mute", "la@2:mute", "La@4:mute"]);
    click(0, false);
    expect(selected()).toEqual([]);
    click(4, true);
    expect(selected()).toEqual(["La@4:mute"]);
  });

  it("an effect for all changes every entry and becomes the default; random never draws instrumental", async () => {
    await open("one", "two", "three");
    const s = useEditor.getState();
    s.wordClick(0, false);
    s.wordClick(1, false);
    s.applyToAll("beep");
    s.wordClick(2, false);
    expect(selected()).toEqual(["one@0:beep", "two@1:beep", "three@2:beep"]);
    s.applyToAll("instrumental"); // not allowed without an instrumental session
    expect(selected()).toEqual(["one@0:beep", "two@1:beep", "three@2:beep"]);
    const draws = [0, 0.5, 0.99];
    s.applyToAll("random", () => draws.shift()!);
    expect(selected()).toEqual(["one@0:mute", "two@1:beep", "three@2:repeat"]);
    expect(useEditor.getState().selection.every((e) => e.selectionSource === "manual")).toBe(true);
  });

  it("select all suspected adds the word list's matches not yet selected, and says so", async () => {
    await open("damn", "fine", "damn", "ok");
    useEditor.getState().wordClick(0, true);
    useEditor.getState().selectAllSuspected();
    expect(selected()).toEqual(["damn@0:mute", "damn@2:mute"]);
    expect(useMessages.getState().statusMessage).toBe("All suspected database matches have been added to your selection.");
  });

  it("clearing the selections keeps AI findings dismissed; a reset also drops the manual regions", async () => {
    await open("damn", "fine");
    useEditor.setState((st) => ({
      selection: [{ ...st.transcript!.words[0], action: "mute", selectionSource: "ai", aiReason: "profanity" }, { ...st.transcript!.words[1], action: "beep", selectionSource: "manual" }],
      regions: [{ id: "r", start: 1, end: 2, source: "manual", createdAt: 1 }],
    }));
    useEditor.getState().clearSelections();
    expect(useEditor.getState().selection).toEqual([]);
    expect([...useEditor.getState().dismissed]).toEqual(["damn-0-0.5"]);
    expect(useEditor.getState().regions).toHaveLength(1);
    expect(useMessages.getState().statusMessage).toBe("All selections cleared. Select words to edit by clicking on them.");
    useEditor.getState().resetEdits();
    expect(useEditor.getState().regions).toEqual([]);
    expect(useEditor.getState().transcript?.words).toHaveLength(2);
    expect(useMessages.getState().statusMessage).toBe("Reset to post-transcription state. Select words to edit by clicking on them.");
  });
});
