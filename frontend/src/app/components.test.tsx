// Components with logic of their own, rendered with their stores.
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({
  GetAISettings: vi.fn(),
  SaveAISettings: vi.fn(),
  WriteLog: vi.fn(async () => {}),
  // Settings lists the kept reviews beside the AI switch.
  KeptReviewsInfo: vi.fn(async () => ({ reviews: [], totalBytes: 0, maxTotalBytes: 64 << 20 })),
}));
const tool = vi.hoisted(() => ({ IsCLIInstalled: vi.fn(async () => false), GetCLIVersion: vi.fn(), InstallCLI: vi.fn() }));
vi.mock("../bridge/methods", () => ({ App: backend, byName: tool }));
vi.mock("../bridge/bridge", () => ({
  bridge: () => ({ openURL: vi.fn(), transport: { kind: "http" } }),
  openURL: vi.fn(async () => {}),
  on: vi.fn(() => () => {}),
}));

import { ErrorBanner } from "./ErrorBanner";
import { useMessages } from "../stores/messages";
import { useSession } from "../stores/session";
import { SettingsTab } from "../account/SettingsTab";
import { TooltipProvider } from "../ui/Tooltip";

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe("error banner", () => {
  it.each<[string, string | undefined, string | null, string, string | null]>([
    ["Error [429]: rate limit exceeded", "free", "429", "rate limit exceeded", "Upgrade for more transcriptions"],
    ["Error [429]: rate limit exceeded", "pro", "429", "rate limit exceeded", null],
    ["out of credits", "free", null, "out of credits", "Upgrade for more songs"],
  ])("%s for a %s user", (message, tier, code, text, upgrade) => {
    useSession.setState({ subscription: { tier } });
    useMessages.setState({ errorMessage: message });
    render(<ErrorBanner />);
    const banner = screen.getByRole("alert");
    if (code) expect(banner).toHaveTextContent(`[${code}]`);
    expect(banner).toHaveTextContent(text);
    if (upgrade) expect(screen.getByRole("button", { name: upgrade })).toBeTruthy();
    else expect(screen.queryByRole("button", { name: /Upgrade/ })).toBeNull();
  });

  it("goes when dismissed", async () => {
    useMessages.setState({ errorMessage: "boom" });
    render(<ErrorBanner />);
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(useMessages.getState().errorMessage).toBe("");
  });
});

describe("AI review setting", () => {
  const renderSettings = () =>
    render(
      <TooltipProvider>
        <SettingsTab />
      </TooltipProvider>,
    );

  it("stays disabled until the backend answers, then saves each change", async () => {
    let answer: (v: { enabled: boolean }) => void = () => {};
    backend.GetAISettings.mockReturnValue(new Promise((r) => (answer = r)));
    backend.SaveAISettings.mockResolvedValue({ enabled: true });
    renderSettings();
    const box = screen.getByRole("checkbox", { name: "On" });
    expect(box).toBeDisabled();
    await act(async () => answer({ enabled: false }));
    expect(box).toBeEnabled();
    expect(box).toHaveAttribute("aria-checked", "false");
    await userEvent.click(box);
    expect(backend.SaveAISettings).toHaveBeenCalledWith({ enabled: true });
    expect(box).toHaveAttribute("aria-checked", "true");
  });

  it.each([
    ["loading", "Could not load this setting. Reopen Settings to try again."],
    ["saving", "Could not save this setting. Try again."],
  ])("says so when %s fails", async (which, message) => {
    backend.GetAISettings.mockImplementation(async () => {
      if (which === "loading") throw new Error("no");
      return { enabled: false };
    });
    backend.SaveAISettings.mockRejectedValue(new Error("no"));
    renderSettings();
    if (which === "saving") {
      const box = await screen.findByRole("checkbox", { name: "On" });
      await vi.waitFor(() => expect(box).toBeEnabled());
      await userEvent.click(box);
      expect(box).toHaveAttribute("aria-checked", "false");
    }
    expect(await screen.findByText(message)).toBeTruthy();
  });
});
