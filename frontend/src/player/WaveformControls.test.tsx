// The take buttons over the waveform: which one reads as pressed as the edited take comes and goes.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/methods", () => ({ App: { WriteLog: vi.fn(async () => null) } }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

import { Controls } from "./WaveformPanel";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { TooltipProvider } from "../ui/Tooltip";

// The sliders measure themselves; jsdom has no layout to measure.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

afterEach(() => cleanup());

describe("take buttons", () => {
  it.each<[string, "original" | "edited", boolean, boolean, boolean]>([
    // name, chosen take, edited ready, Original pressed, Edited pressed
    ["the song", "original", false, true, false],
    ["the edited take ready and chosen", "edited", true, false, true],
    ["the edited take discarded while chosen", "edited", false, true, false],
    ["the edited take ready, the song chosen", "original", true, true, false],
  ])("%s", (_name, chosen, ready, originalPressed, editedPressed) => {
    useMessages.setState({ selectedFile: "/m/song.mp3", editedOutputPath: ready ? "/m/song (clean).mp3" : null, editedReady: ready });
    usePlayer.setState({ activeTrack: chosen });
    render(
      <TooltipProvider>
        <Controls collapsed={false} toggleCollapsed={() => {}} />
      </TooltipProvider>,
    );
    const original = screen.getByRole("button", { name: "Original" });
    const edited = screen.getByRole("button", { name: "Edited" });
    expect(original).toHaveAttribute("aria-pressed", String(originalPressed));
    expect(edited).toHaveAttribute("aria-pressed", String(editedPressed));
    // A take that cannot be chosen is never the one shown pressed.
    if (!ready) expect(edited).toBeDisabled();
  });
});
