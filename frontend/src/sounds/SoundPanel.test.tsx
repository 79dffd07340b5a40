// The sound panel with its store: what it offers with and without a chosen sound, the removal
// confirmation, and the preview that only the newest request may start.
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  WriteLog: vi.fn().mockResolvedValue(null),
  ListCustomSounds: vi.fn(),
  DeleteCustomSound: vi.fn(),
  GetCustomSoundAudio: vi.fn(),
}));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

import { usePlayer } from "../stores/player";
import { useSounds } from "../stores/sounds";
import { SoundPanel } from "./SoundPanel";

// jsdom lays nothing out; the slider only asks for its size.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const horn = { id: "s1", name: "Horn" };
const played: HTMLMediaElement[] = [];

beforeEach(() => {
  vi.clearAllMocks();
  played.length = 0;
  HTMLMediaElement.prototype.play = vi.fn(async function (this: HTMLMediaElement) {
    played.push(this);
  });
  useSounds.setState({ library: [], chosenId: "", volume: 0.7, working: false, error: "", notice: "", confirmRemove: false, previewing: false, panelOpen: true });
});
afterEach(() => {
  useSounds.getState().stopPreview();
  cleanup();
});

describe("sound panel", () => {
  it("an empty library invites an import and offers nothing else", async () => {
    backend.ListCustomSounds.mockResolvedValue([]);
    render(<SoundPanel disabled={false} hasSelection={false} onApply={() => {}} />);
    expect(await screen.findByText("Your library is empty. Import a short audio clip to get started.")).toBeInTheDocument();
    expect(screen.getByTestId("sound-using")).toHaveTextContent("Your own censor clips");
    expect(screen.queryByRole("button", { name: "Use for selection" })).toBeNull();
  });

  it("with a sound chosen and nothing selected: the hint, and Use for selection held back", async () => {
    backend.ListCustomSounds.mockResolvedValue([horn]);
    useSounds.setState({ chosenId: "s1" });
    const { rerender } = render(<SoundPanel disabled={false} hasSelection={false} onApply={() => {}} />);
    expect(await screen.findByText("Using: Horn")).toBeInTheDocument();
    expect(screen.getByText("Select words in the transcript or a manual region to apply this sound.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Use for selection" })).toBeDisabled();
    expect(screen.getByRole("slider", { name: "Replacement sound volume" })).toHaveAttribute("aria-valuetext", "70 percent");
    const apply = vi.fn();
    rerender(<SoundPanel disabled={false} hasSelection onApply={apply} />);
    await userEvent.click(screen.getByRole("button", { name: "Use for selection" }));
    expect(apply).toHaveBeenCalledOnce();
    rerender(<SoundPanel disabled hasSelection onApply={apply} />);
    for (const b of ["Preview", "Remove…", "Use for selection", "+ Import sound"]) expect(screen.getByRole("button", { name: b })).toBeDisabled();
  });

  it("Remove… asks first; Keep sound keeps it", async () => {
    backend.ListCustomSounds.mockResolvedValue([horn]);
    backend.DeleteCustomSound.mockResolvedValue(null);
    useSounds.setState({ chosenId: "s1" });
    render(<SoundPanel disabled={false} hasSelection onApply={() => {}} />);
    await userEvent.click(await screen.findByRole("button", { name: "Remove…" }));
    const ask = screen.getByRole("dialog", { name: "Remove this sound?" });
    expect(ask).toHaveTextContent("Existing edits will use the built-in scratch.");
    await userEvent.click(screen.getByRole("button", { name: "Keep sound" }));
    expect(backend.DeleteCustomSound).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Remove…" }));
    backend.ListCustomSounds.mockResolvedValue([]);
    await userEvent.click(screen.getByRole("button", { name: "Remove sound" }));
    expect(backend.DeleteCustomSound).toHaveBeenCalledWith("s1");
    expect(await screen.findByText("Sound removed. Scratch edits now use the built-in sound.")).toBeInTheDocument();
  });

  it("folding the panel stops the preview, and it stays folded for the next song", async () => {
    backend.ListCustomSounds.mockResolvedValue([horn]);
    backend.GetCustomSoundAudio.mockResolvedValue("data:audio/wav;base64,DDDD");
    useSounds.setState({ chosenId: "s1" });
    const first = render(<SoundPanel disabled={false} hasSelection onApply={() => {}} />);
    await userEvent.click(await screen.findByRole("button", { name: "Preview" }));
    expect(await screen.findByRole("button", { name: "Stop preview" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Collapse My Sounds" }));
    expect(useSounds.getState().previewing).toBe(false);
    first.unmount();
    render(<SoundPanel disabled={false} hasSelection onApply={() => {}} />);
    expect(await screen.findByRole("button", { name: "Expand My Sounds" })).toBeInTheDocument();
    expect(screen.queryByRole("combobox", { name: "Replacement sound" })).toBeNull();
  });
});

describe("preview", () => {
  it("a preview stopped while its clip loads never starts; the editor playing stops one that plays", async () => {
    useSounds.setState({ library: [horn], chosenId: "s1" });
    let answer: (a: string) => void = () => {};
    backend.GetCustomSoundAudio.mockImplementationOnce(() => new Promise<string>((r) => (answer = r)));
    const first = useSounds.getState().togglePreview();
    useSounds.getState().stopPreview();
    answer("data:audio/wav;base64,AAAA");
    await first;
    expect(played).toHaveLength(0);

    backend.GetCustomSoundAudio.mockResolvedValue("data:audio/wav;base64,BBBB");
    await useSounds.getState().togglePreview();
    expect(played).toHaveLength(1);
    expect(played[0].volume).toBeCloseTo(0.7);
    expect(useSounds.getState().previewing).toBe(true);
    act(() => useSounds.getState().setVolume(0.25));
    expect(played[0].volume).toBeCloseTo(0.25);
    act(() => usePlayer.getState().set({ playing: true }));
    expect(useSounds.getState().previewing).toBe(false);
    usePlayer.getState().set({ playing: false });
  });

  it("a clip that cannot be played says so", async () => {
    useSounds.setState({ library: [horn], chosenId: "s1" });
    backend.GetCustomSoundAudio.mockResolvedValue("data:audio/wav;base64,CCCC");
    await useSounds.getState().togglePreview();
    played[0].dispatchEvent(new Event("error"));
    expect(useSounds.getState()).toMatchObject({ previewing: false, error: "Could not preview this clip. Try importing it again." });
  });
});
