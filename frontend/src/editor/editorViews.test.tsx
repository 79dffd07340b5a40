// The AI review banner's rows and the transcript's word buttons, rendered with their stores.
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({ WriteLog: vi.fn(async () => null), GetAISettings: vi.fn() }));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));
vi.mock("../stores/cloudClient", () => ({
  cloudBase: () => "",
  backendCloudBase: () => "",
  getApiKey: async () => "",
  recordClient: () => ({ authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));

import { createRef } from "react";
import { AiBanner } from "./AiBanner";
import { SelectionTools } from "./SelectionTools";
import { Sidebar } from "./Sidebar";
import { TooltipProvider } from "../ui/Tooltip";
import { TranscriptView } from "./TranscriptView";
import { useEditor, type AIStatus } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { useSettings } from "../stores/settings";
import { useWords } from "../stores/words";

const w = (word: string, i: number, aiReason?: string) => ({ word, start: i, end: i + 0.5, confidence: 1, ...(aiReason ? { aiReason } : {}) });

beforeEach(() => {
  useEditor.getState().clearEditor();
  useMessages.getState().selectFile("/s.mp3");
});
afterEach(() => cleanup());

describe("AI review banner", () => {
  const ranges = [
    { startIndex: 2, endIndex: 4, reason: "slur" },
    { startIndex: 4, endIndex: 5, reason: "drug" },
  ];
  it.each<[string, { enabled: boolean } | null, AIStatus, string, string | null]>([
    ["settings not loaded", null, "failed", "Could not load AI settings. Database suggestions remain available.", "Retry"],
    ["AI off", { enabled: false }, "idle", "AI lyric review is off — database detections still work. Enable AI in Settings for extra context-aware findings.", null],
    ["analyzing", { enabled: true }, "analyzing", "AI review in progress — transcript is locked; skip to use database detections now.", "Skip AI review"],
    ["idle", { enabled: true }, "idle", "AI review is on for this transcript.", "Run AI review"],
    ["completed", { enabled: true }, "completed", "AI review complete. 4 words flagged and ready for review.", "Run again"],
    ["failed", { enabled: true }, "failed", "AI review failed. boom Existing selections were kept. Database suggestions remain available below.", "Retry"],
  ])("%s", (_n, settings, status, text, button) => {
    useSettings.setState({ aiSettings: settings });
    useEditor.setState({ aiStatus: status, aiRanges: ranges, aiError: settings ? "boom" : "Could not load AI settings." });
    render(<AiBanner />);
    expect(screen.getByTestId("ai-banner")).toHaveTextContent(text);
    const buttons = screen.queryAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(button ? [button] : []);
  });
});

describe("word buttons", () => {
  it("show selection, flags and AI reasons, and follow clicks and keys unless locked", async () => {
    useWords.setState({ words: new Set(["damn", "bad word"]), excludeAlcohol: false });
    useEditor.setState({
      transcript: { text: "", tessaroSessionId: "", instrumentalState: "", words: [w("Oh", 0), w("damn!", 1), w("bad", 2), w("word", 3), w("Oh", 4, "slur")] },
    });
    render(<TranscriptView column={createRef()} />);
    const buttons = () => screen.getAllByRole("button").filter((b) => b.classList.contains("word"));
    expect(buttons().map((b) => [b.getAttribute("aria-label"), b.className.split(" ")[1]])).toEqual([
      ["Oh", "word--plain"],
      ["damn!", "word--flagged"],
      ["bad", "word--flagged"],
      ["word", "word--flagged"],
      ["Oh — slur", "word--plain"], // flags come from the list until a review completes
    ]);
    expect(buttons()[4]).toHaveAttribute("title", "AI: slur");

    const user = userEvent.setup();
    await user.click(buttons()[0]); // a plain click takes every "Oh"
    expect(buttons().map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false", "false", "false", "true"]);
    buttons()[4].focus();
    await user.keyboard("{Control>}{Enter}{/Control}"); // one occurrence out
    expect(buttons().map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false", "false", "false", "false"]);

    act(() => useEditor.setState({ aiStatus: "analyzing" }));
    await user.click(buttons()[1]);
    expect(buttons()[1]).toHaveAttribute("aria-pressed", "false");
    expect(screen.getByTestId("transcript-veil")).toHaveTextContent("Transcript editing is paused");
    await user.unhover(buttons()[1]); // the hovered word's twins are amber too
    act(() => useEditor.setState({ aiStatus: "completed" }));
    expect(buttons()[1].className).toContain("word--plain"); // a completed review decides alone
    expect(buttons()[4].className).toContain("word--flagged");
  });
});

describe("the instrumental reason", () => {
  it("is described under the effect for all and is the tooltip of each entry's effect", () => {
    const words = [w("damn", 0), w("ok", 1)];
    localStorage.setItem("tessaro_sidebar_collapsed", "false"); // wide, with its entries
    useEditor.setState({
      transcript: { text: "damn ok", words, tessaroSessionId: "s1", instrumentalState: "cap-reached" },
      selection: [{ ...words[0], action: "mute", selectionSource: "manual" }],
    });
    render(
      <TooltipProvider>
        <SelectionTools />
        <Sidebar />
      </TooltipProvider>,
    );
    const text = "You’ve reached the monthly Instrumental song limit.";
    expect(screen.getByRole("combobox", { name: "Effect for all selected words" })).toHaveAccessibleDescription(text);
    const entry = screen.getByRole("combobox", { name: "Effect for damn" });
    expect(entry).toHaveAccessibleDescription(text);
    expect(entry).toHaveAttribute("title", text);
  });
});
