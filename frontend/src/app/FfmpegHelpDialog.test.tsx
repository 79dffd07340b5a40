// The FFmpeg help: shown only while its flag is up and the error names the missing tool, the
// platform's own command first, and copying with its fall-back.
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }), openURL: vi.fn(async () => {}) }));

import { useMessages } from "../stores/messages";
import { useUi } from "../stores/ui";
import { FfmpegHelpDialog } from "./FfmpegHelpDialog";

beforeEach(() => {
  window.__TESSARO_CONFIG__ = { environment: { platform: "linux", arch: "amd64", buildType: "debug" } };
});
afterEach(() => {
  cleanup();
  delete window.__TESSARO_CONFIG__;
  useUi.setState({ ffmpegHelpOpen: false });
  useMessages.setState({ errorMessage: "" });
});

describe("FFmpeg help", () => {
  it.each([
    ["lower case", "Error processing audio: ffmpeg not found. Please install it", true],
    ["capitals", "Transcription failed: FFMPEG NOT FOUND", true],
    ["another error", "Error processing audio: disk full", false],
  ])("%s", (_n, error, shown) => {
    useMessages.setState({ errorMessage: error });
    useUi.setState({ ffmpegHelpOpen: true });
    render(<FfmpegHelpDialog />);
    expect(screen.queryByRole("dialog", { name: "FFmpeg Required" }) !== null).toBe(shown);
  });

  it("puts Linux first here, hides with the error banner, and Close lowers the flag", async () => {
    useMessages.setState({ errorMessage: "Error processing audio: ffmpeg not found" });
    useUi.setState({ ffmpegHelpOpen: true });
    render(<FfmpegHelpDialog />);
    const headings = screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent);
    expect(headings).toEqual(["Linux (apt)", "macOS (Homebrew)", "Windows (winget)"]);
    expect(screen.getByTestId("ffhelp-error")).toHaveTextContent("Current error: Error processing audio: ffmpeg not found");
    act(() => useMessages.getState().dismissError());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useUi.getState().ffmpegHelpOpen).toBe(true);
    act(() => useMessages.setState({ errorMessage: "ffmpeg not found" }));
    await userEvent.click(screen.getAllByRole("button", { name: "Close" }).at(-1)!);
    expect(useUi.getState().ffmpegHelpOpen).toBe(false);
  });

  it("copies through a hidden text area when the clipboard refuses", async () => {
    useMessages.setState({ errorMessage: "ffmpeg not found" });
    useUi.setState({ ffmpegHelpOpen: true });
    const writeText = vi.fn(async () => Promise.reject(new Error("not allowed")));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    let copied = "";
    document.execCommand = vi.fn(() => {
      const area = document.querySelector<HTMLTextAreaElement>("[role=dialog] textarea");
      if (area && area.selectionStart === 0 && area.selectionEnd === area.value.length) copied = area.value;
      return true;
    });
    render(<FfmpegHelpDialog />);
    await userEvent.click(screen.getByRole("button", { name: "Copy sudo apt install ffmpeg" }));
    expect(writeText).toHaveBeenCalledWith("sudo apt install ffmpeg");
    expect(document.execCommand).toHaveBeenCalledWith("copy");
    expect(copied).toBe("sudo apt install ffmpeg");
    expect(document.querySelectorAll("textarea")).toHaveLength(0);
  });
});
