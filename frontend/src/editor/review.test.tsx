// The editor's keys and the sidebar's rows, with the real stores.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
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

import { sidebarRows, nextStop } from "../lib/sidebarRows";
import type { SelectionEntry } from "../lib/aiReview";
import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { useRender } from "../stores/render";
import { useWords } from "../stores/words";
import { TooltipProvider } from "../ui/Tooltip";
import { handleEditorKey, useReview } from "./review";
import { Sidebar } from "./Sidebar";
import "./looks";

const w = (word: string, start: number) => ({ word, start, end: start + 0.4, confidence: 1 });
const entry = (word: string, start: number, action = "mute"): SelectionEntry => ({ ...w(word, start), action, selectionSource: "manual" });
const region = (start: number, end: number, createdAt = start) => ({ id: `manual-${createdAt}-1`, start, end, source: "manual" as const, createdAt });

beforeEach(() => {
  useEditor.getState().clearEditor();
  useMessages.getState().selectFile("/s.mp3");
  useReview.setState({ cursor: null, sheetOpen: false });
  localStorage.setItem("tessaro_sidebar_collapsed", "false");
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  document.removeEventListener("keydown", listener);
});
const listener = (e: KeyboardEvent) => void handleEditorKey(e);

describe("sidebar rows", () => {
  it("are the words and the regions in the order they are heard, words first on a tie", () => {
    const rows = sidebarRows([entry("late", 9), entry("early", 1), entry("tie", 4)], [region(4, 5), region(0.5, 0.8)]);
    expect(rows.map((r) => (r.kind === "word" ? r.entry.word : `region@${r.region.start}`))).toEqual(["region@0.5", "early", "tie", "region@4", "late"]);
  });

  it.each<[string, number[], number | null, number, 1 | -1, number | null]>([
    ["next from the cursor", [2, 5, 9], 2, 0, 1, 5],
    ["previous from the cursor", [2, 5, 9], 5, 0, -1, 2],
    ["stays at the last", [2, 5, 9], 9, 0, 1, 9],
    ["no cursor: the first at or after the playhead", [2, 5, 9], null, 4.9, 1, 5],
    ["no cursor going back: the last before the playhead", [2, 5, 9], null, 5.5, -1, 5],
    ["nothing flagged", [], null, 0, 1, null],
  ])("review steps: %s", (_n, stops, from, position, dir, want) => {
    expect(nextStop(stops, from, (i) => i, position, dir)).toBe(want);
  });

  it("list regions with their own effect, preview and removal, one tab stop, arrows inside", async () => {
    useEditor.setState({
      transcript: { text: "", tessaroSessionId: "", instrumentalState: "", words: [w("alpha", 1), w("beta", 3)] },
      selection: [entry("beta", 3, "beep"), entry("alpha", 1)],
      regions: [region(2, 2.5)],
    });
    render(
      <TooltipProvider>
        <button type="button">before</button>
        <Sidebar />
      </TooltipProvider>,
    );
    const rows = screen.getAllByRole("row");
    expect(rows.map((r) => r.getAttribute("data-row-kind"))).toEqual(["word", "region", "word"]);
    expect(rows[0]).toHaveTextContent("alpha");
    expect(rows[1]).toHaveTextContent("Region2.00s - 2.50s");
    expect(screen.getByRole("combobox", { name: "Effect for region 0:02–0:02" })).toHaveTextContent("Mute");
    expect(screen.getByRole("combobox", { name: "Effect for beta" })).toHaveTextContent("Beep");
    expect(screen.getByRole("button", { name: "Delete region" })).toBeInTheDocument();

    const grid = screen.getByRole("grid");
    const tabbable = [...grid.querySelectorAll<HTMLElement>("button,[role=combobox]")].filter((el) => el.tabIndex === 0);
    expect(tabbable).toHaveLength(1);
    const user = userEvent.setup();
    screen.getByRole("button", { name: "Collapse sidebar" }).focus();
    await user.tab();
    expect(document.activeElement).toHaveTextContent("alpha");
    await user.tab(); // out of the list at once
    expect(grid.contains(document.activeElement)).toBe(false);
    await user.tab({ shift: true });
    await user.keyboard("{ArrowDown}");
    expect(document.activeElement).toHaveTextContent("Region");
    await user.keyboard("{ArrowRight}{ArrowRight}");
    expect(document.activeElement).toHaveAccessibleName("Play region");
    await user.keyboard("{ArrowDown}{ArrowRight}");
    expect(document.activeElement).toHaveAccessibleName("Remove from selection");
    // Delete on a region's row takes the region away.
    await user.keyboard("{ArrowUp}");
    document.addEventListener("keydown", listener);
    await user.keyboard("{Delete}");
    expect(useEditor.getState().regions).toHaveLength(0);
  });

  it("build only the rows in view of 500, and the keys reach the last one", async () => {
    const words = Array.from({ length: 500 }, (_, i) => w(`w${i}`, i * 0.5));
    useEditor.setState({
      transcript: { text: "", tessaroSessionId: "", instrumentalState: "", words },
      selection: [...words].reverse().map((x) => ({ ...x, action: "mute", selectionSource: "manual" as const })),
    });
    render(
      <TooltipProvider>
        <Sidebar />
      </TooltipProvider>,
    );
    const grid = screen.getByRole("grid");
    expect(grid).toHaveAttribute("aria-rowcount", "500");
    expect(screen.getAllByRole("row").length).toBeLessThan(40);
    expect(screen.getAllByRole("row")[0]).toHaveTextContent("w0"); // time order, not click order
    const user = userEvent.setup();
    screen.getAllByRole("row")[0].querySelector<HTMLElement>("[data-cell]")!.focus();
    await user.keyboard("{Control>}{End}{/Control}");
    expect(document.activeElement).toHaveTextContent("w499");
    expect(document.activeElement?.closest("[role=row]")).toHaveAttribute("aria-rowindex", "500");
    expect(screen.getAllByRole("row").length).toBeLessThan(40);
  });
});

describe("editor keys", () => {
  beforeEach(() => {
    useWords.setState({ words: new Set(["damn"]), excludeAlcohol: false });
    useEditor.setState({
      transcript: { text: "", tessaroSessionId: "", instrumentalState: "", words: [w("oh", 0), w("damn", 1), w("yes", 2), w("damn", 3)] },
    });
    document.addEventListener("keydown", listener);
  });

  it("never fire while typing in a field", async () => {
    useEditor.getState().wordClick(0, true); // an edit an undo would take back
    const toggle = vi.spyOn(usePlayer.getState(), "togglePlay").mockResolvedValue();
    const exportSpy = vi.spyOn(useRender.getState(), "process").mockResolvedValue();
    render(
      <>
        <input aria-label="Suffix" />
        <textarea aria-label="Message" />
        <div contentEditable aria-label="Note" role="textbox" />
      </>,
    );
    const user = userEvent.setup();
    for (const name of ["Suffix", "Message"]) {
      await user.click(screen.getByLabelText(name));
      await user.keyboard(" jk12{Delete}?");
      await user.keyboard("{Control>}e{/Control}{Control>}z{/Control}{Control>}y{/Control}");
    }
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Note" }), { key: " " });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Note" }), { key: "z", ctrlKey: true });
    expect(toggle).not.toHaveBeenCalled();
    expect(exportSpy).not.toHaveBeenCalled();
    expect(useReview.getState()).toMatchObject({ cursor: null, sheetOpen: false });
    expect(useEditor.getState().selection.map((e) => e.word)).toEqual(["oh"]);
    expect((screen.getByLabelText("Suffix") as HTMLInputElement).value).toBe(" jk12?");
  });

  it("step through flagged words, choose effects, remove, play and export from the page", async () => {
    const toggle = vi.spyOn(usePlayer.getState(), "togglePlay").mockResolvedValue();
    const playWord = vi.spyOn(usePlayer.getState(), "playWord").mockResolvedValue();
    const exportSpy = vi.spyOn(useRender.getState(), "process").mockResolvedValue();
    const user = userEvent.setup();
    await user.keyboard("k");
    expect(useReview.getState().cursor).toBe(1);
    await user.keyboard("5");
    expect(useEditor.getState().selection.map((e) => [e.word, e.start, e.action])).toEqual([["damn", 1, "beep"]]);
    await user.keyboard("k6");
    expect(useReview.getState().cursor).toBe(3);
    expect(useEditor.getState().selection.map((e) => e.action)).toEqual(["beep", "white_noise"]);
    await user.keyboard("{Enter}");
    expect(playWord).toHaveBeenCalledWith(expect.objectContaining({ start: 3 }));
    await user.keyboard("{Delete}");
    expect(useEditor.getState().selection.map((e) => e.start)).toEqual([1]); // this occurrence only
    const starts = () => useEditor.getState().selection.map((e) => e.start);
    await user.keyboard("{Control>}z{/Control}");
    expect(starts()).toEqual([1, 3]);
    await user.keyboard("{Control>}{Shift>}Z{/Shift}{/Control}");
    expect(starts()).toEqual([1]);
    await user.keyboard("{Meta>}z{/Meta}");
    expect(starts()).toEqual([1, 3]);
    await user.keyboard("{Control>}y{/Control}");
    expect(starts()).toEqual([1]);
    await user.keyboard("j ");
    expect(useReview.getState().cursor).toBe(1);
    expect(toggle).toHaveBeenCalledTimes(1);
    await user.keyboard("{Control>}e{/Control}");
    expect(exportSpy).toHaveBeenCalledTimes(1);
    await user.keyboard("?");
    act(() => undefined);
    expect(useReview.getState().sheetOpen).toBe(true);
  });
});
