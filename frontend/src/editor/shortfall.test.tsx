// The question before a render whose instrumental words need more pieces than the plan has
// left, and the words named after a render that muted some of them.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  WriteLog: vi.fn(async () => null),
  CloseEditorInstrumentalSession: vi.fn(async () => null),
  GetBesideOriginalFileName: vi.fn(async () => "/music/Song (clean).mp3"),
  GetOutputFileName: vi.fn(),
  SelectSaveFile: vi.fn(async () => "/music/Song (clean).mp3"),
  RenderEditorInstrumental: vi.fn(),
  ProcessAudio: vi.fn(async () => null),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));
vi.mock("../stores/cloudClient", () => ({
  cloudBase: () => "",
  backendCloudBase: () => "",
  getApiKey: async () => "",
  recordClient: () => ({ authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));
vi.mock("../player/audioPlayer", () => ({ player: () => ({ invalidate() {}, preload: async () => {}, media: { pause() {} } }) }));

import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { useRender } from "../stores/render";
import { useSession } from "../stores/session";
import { CompleteDialog } from "./ExportViews";
import { ShortfallDialog } from "./ShortfallDialog";

const entry = (word: string, start: number, action = "instrumental") => ({
  word,
  start,
  end: start + 0.4,
  confidence: 1,
  action,
  selectionSource: "manual" as const,
});
// Each test has a session of its own: the pieces a session has are kept between renders.
let session = 0;
const sent = () => (backend.RenderEditorInstrumental.mock.calls.at(-1)![0] as unknown[])[3] as { word: string; action: string }[];
// The call is cancellable: a promise with a cancel beside it.
const answer = (value: unknown) => Object.assign(Promise.resolve(value), { cancel() {} });

beforeEach(() => {
  vi.clearAllMocks();
  useMessages.setState({ busy: false, selectedFile: "/music/Song.mp3", errorMessage: "" });
  useEditor.setState({
    transcript: { text: "", words: [], tessaroSessionId: `s${++session}`, instrumentalState: "available" },
    selection: [entry("shoot", 115), entry("hell", 42), entry("damn", 70), entry("heck", 20, "beep")],
    regions: [],
  });
  useSession.setState({ subscription: { dailyInstrumentalLimit: 50, dailyInstrumentalUsed: 49 } });
  useRender.setState({ saveBeside: true, completeOpen: false, note: "", fallbackNames: "", shortfall: null });
  backend.RenderEditorInstrumental.mockImplementation(() => answer({ fallbackWords: 0, reason: "", fallbackList: [] }));
});
afterEach(() => cleanup());

describe("before a render past the instrumental allowance", () => {
  it("asks, names the words past it, and switches them to the chosen effect", async () => {
    render(<ShortfallDialog />);
    const done = useRender.getState().process();
    const dialog = await screen.findByRole("dialog", { name: "Not enough instrumental pieces left" });
    expect(dialog).toHaveTextContent("This render needs 3 new instrumental pieces, and your plan has 1 left today.");
    expect(screen.getByTestId("shortfall-words")).toHaveTextContent("Past the allowance (2 words): damn (1:10), shoot (1:55)");
    expect(screen.getByRole("combobox", { name: "Effect for the words past the allowance" })).toHaveTextContent("Mute");
    expect(backend.RenderEditorInstrumental).not.toHaveBeenCalled();

    screen.getByRole("combobox", { name: "Effect for the words past the allowance" }).focus();
    await userEvent.keyboard("{Enter}");
    expect(await screen.findByRole("option", { name: "Beep" })).toBeInTheDocument();
    expect(screen.queryByRole("option", { name: "Instrumental" })).toBeNull();
    await userEvent.keyboard("b{Enter}");
    expect(screen.getByRole("combobox", { name: "Effect for the words past the allowance" })).toHaveTextContent("Beep");
    await userEvent.click(screen.getByRole("button", { name: "Switch and render" }));
    await act(() => done);
    expect(sent().map((w) => `${w.word}:${w.action}`)).toEqual(["shoot:beep", "hell:instrumental", "damn:beep", "heck:beep"]);
    expect(useEditor.getState().selection.find((e) => e.word === "damn")?.action).toBe("beep");
  });

  it.each([
    ["Render anyway", true],
    ["Cancel", false],
  ])("%s", async (button, renders) => {
    render(<ShortfallDialog />);
    const done = useRender.getState().process();
    await userEvent.click(await screen.findByRole("button", { name: button }));
    await act(() => done);
    expect(backend.RenderEditorInstrumental).toHaveBeenCalledTimes(renders ? 1 : 0);
    if (renders) expect(sent().filter((w) => w.action === "instrumental")).toHaveLength(3);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useEditor.getState().selection.filter((e) => e.action === "instrumental")).toHaveLength(3);
  });

  it("names the muted words in the result, and does not count the pieces this session already has", async () => {
    backend.RenderEditorInstrumental.mockImplementation(() =>
      answer({ fallbackWords: 1, reason: "download_failed", fallbackList: [{ word: "damn", start: 70, end: 70.4 }] }),
    );
    useSession.setState({ subscription: { dailyInstrumentalLimit: 50, dailyInstrumentalUsed: 40 } });
    render(
      <>
        <ShortfallDialog />
        <CompleteDialog />
      </>,
    );
    await act(() => useRender.getState().process());
    const done = await screen.findByRole("dialog", { name: "Processing Complete!" });
    expect(screen.getByTestId("complete-note")).toHaveTextContent("Instrumental used mute for 1 word. The instrumental audio couldn’t be downloaded.");
    expect(screen.getByTestId("complete-fallback")).toHaveTextContent("Muted instead: damn (1:10)");
    expect(done).toBeInTheDocument();
    act(() => useRender.getState().closeComplete());

    // Two of the three words have their pieces now: one left is enough for "damn".
    useSession.setState({ subscription: { dailyInstrumentalLimit: 50, dailyInstrumentalUsed: 49 } });
    await act(() => useRender.getState().process());
    expect(backend.RenderEditorInstrumental).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("dialog", { name: "Not enough instrumental pieces left" })).toBeNull();
    // In another session nothing is known to be delivered.
    useEditor.setState((s) => ({ transcript: { ...s.transcript!, tessaroSessionId: "another" } }));
    const asked = useRender.getState().process();
    await screen.findByRole("dialog", { name: "Not enough instrumental pieces left" });
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(() => asked);
    await waitFor(() => expect(useRender.getState().shortfall).toBeNull());
  });
});
