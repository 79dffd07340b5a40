// The feedback record, and the form that sends it: the cut at 5000 characters, the counter,
// the refusals, and what reaches the record API.
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const created = vi.hoisted(() => vi.fn(async (r: unknown) => r));
vi.mock("../bridge/methods", () => ({ App: { WriteLog: vi.fn(async () => null) } }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));
vi.mock("../stores/cloudClient", () => ({
  cloudBase: () => "",
  backendCloudBase: () => "",
  getApiKey: async () => "",
  recordClient: () => ({ collection: () => ({ create: created }), authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));

import { feedbackMessage, feedbackRecord } from "../lib/feedback";
import { useFeedback } from "../stores/feedback";
import { useSession } from "../stores/session";
import { FeedbackDialog } from "./FeedbackDialog";

const base = { userId: "u1", screen: "editor" as const, userAgent: "UA", locale: "en-GB", timezoneOffsetMinutes: -60, tier: "pro" };

describe("feedback record", () => {
  it.each([
    ["trimmed", "  hello  ", "hello"],
    ["6000 characters cut to 5000", "x".repeat(6000), "x".repeat(5000)],
    ["cut by characters, not by halves of an emoji", "😀".repeat(5001), "😀".repeat(5000)],
    ["exactly 5000 kept", "y".repeat(5000), "y".repeat(5000)],
  ])("%s", (_n, text, want) => {
    expect(feedbackMessage(text)).toBe(want);
  });

  it("carries the environment report when there is one, and omits its fields otherwise", () => {
    const env = { platform: "linux", arch: "amd64", buildType: "production" };
    expect(feedbackRecord({ ...base, message: "hi", environment: env })).toEqual({
      user: "u1",
      message: "hi",
      platform: "linux",
      arch: "amd64",
      build_type: "production",
      screen: "editor",
      metadata: { client: { userAgent: "UA", locale: "en-GB", timezoneOffsetMinutes: -60 }, app: { selectedService: "tessaro", subscriptionTier: "pro" } },
    });
    const bare = feedbackRecord({ ...base, message: "hi", environment: null, tier: null });
    expect(Object.keys(bare)).toEqual(["user", "message", "screen", "metadata"]);
    expect(bare.metadata.app.subscriptionTier).toBeNull();
  });
});

describe("feedback form", () => {
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    created.mockClear();
    useFeedback.setState({ open: false, message: "", sending: false, error: "", success: "" });
    useSession.setState({ user: { id: "u1", email: "a@b", name: "A", avatarUrl: null, createdAt: "" }, subscription: null });
    window.__TESSARO_CONFIG__ = { environment: { platform: "linux", arch: "amd64", buildType: "debug" } };
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    delete window.__TESSARO_CONFIG__;
  });

  it("counts past the limit, sends the first 5000 characters with the screen, then closes", async () => {
    useFeedback.getState().openForm("welcome");
    render(<FeedbackDialog />);
    act(() => useFeedback.getState().setMessage("z".repeat(6000)));
    expect(screen.getByTestId("feedback-count")).toHaveTextContent("6000/5000");
    await userEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByText("Thanks — feedback sent.")).toBeInTheDocument();
    const record = created.mock.calls[0][0] as Record<string, unknown>;
    expect((record.message as string).length).toBe(5000);
    expect(record).toMatchObject({ user: "u1", screen: "welcome", platform: "linux", arch: "amd64", build_type: "debug" });
    expect(useFeedback.getState().message).toBe("");
    act(() => void vi.advanceTimersByTime(800));
    expect(useFeedback.getState().open).toBe(false);
  });

  it("keeps Send disabled for a blank message", async () => {
    useFeedback.getState().openForm("editor");
    render(<FeedbackDialog />);
    await userEvent.type(screen.getByRole("textbox", { name: "Your feedback" }), "   ");
    expect(screen.getByTestId("feedback-count")).toHaveTextContent("3/5000");
    expect(screen.getByRole("button", { name: "Send" })).toBeDisabled();
  });

  it.each([
    ["signed out", null, null, "You must be signed in to send feedback."],
    ["refused by the service", { id: "u1", email: "", name: "", avatarUrl: null, createdAt: "" }, new Error("Failed to create record."), "Failed to create record."],
  ])("%s: the error shows and the message stays", async (_n, user, failure, text) => {
    useSession.setState({ user });
    if (failure) created.mockRejectedValueOnce(failure);
    useFeedback.getState().openForm("editor");
    useFeedback.getState().setMessage("it broke");
    render(<FeedbackDialog />);
    await userEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(useFeedback.getState().message).toBe("it broke");
    expect(useFeedback.getState().open).toBe(true);
  });
});
