// The editor-gone notice: a failed event stream is only a stopped editor when a cheap call gets
// no answer either; it is asked again until it answers, and a refusal of the token is a new run.
import { act, cleanup, render, screen } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const link = vi.hoisted(() => ({ tell: (_reachable: boolean) => {} }));
const backend = vi.hoisted(() => ({ GetAppVersion: vi.fn() }));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({
  bridge: () => ({ transport: { watchLink: (fn: (r: boolean) => void) => (link.tell = fn) } }),
}));

import { LinkBanner } from "../app/LinkBanner";
import { RECHECK_MS, useLink } from "./link";

const unreachable = () => Promise.reject(new TypeError("Failed to fetch"));

beforeEach(() => {
  vi.useFakeTimers();
  backend.GetAppVersion.mockReset();
  render(createElement(LinkBanner));
});
afterEach(() => {
  cleanup();
  act(() => useLink.setState({ state: "up" }));
  vi.useRealTimers();
});

describe("the editor-gone notice", () => {
  it("shows when the stream fails and no call gets through, and goes when the editor answers", async () => {
    backend.GetAppVersion.mockImplementation(unreachable);
    await act(async () => link.tell(false));
    expect(screen.getByTestId("editor-gone")).toHaveTextContent(
      "Tessaro Editor has stopped. Start it again, then reload this page from the address it prints.",
    );
    await act(() => vi.advanceTimersByTimeAsync(RECHECK_MS));
    expect(backend.GetAppVersion).toHaveBeenCalledTimes(2);
    expect(screen.getByTestId("editor-gone")).toBeInTheDocument();

    backend.GetAppVersion.mockResolvedValue("v1.2.31");
    await act(() => vi.advanceTimersByTimeAsync(RECHECK_MS));
    expect(screen.queryByTestId("editor-gone")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(RECHECK_MS * 3));
    expect(backend.GetAppVersion).toHaveBeenCalledTimes(3);
  });

  it("a stream that drops while calls still get through shows nothing", async () => {
    backend.GetAppVersion.mockResolvedValue("v1.2.31");
    await act(async () => link.tell(false));
    expect(screen.queryByTestId("editor-gone")).toBeNull();
  });

  it("a new run that refuses this page's token says to open the address it printed", async () => {
    backend.GetAppVersion.mockRejectedValue(new Error("bridge request failed with status 401"));
    await act(async () => link.tell(false));
    expect(screen.getByTestId("editor-gone")).toHaveTextContent(
      "Tessaro Editor was started again. Open the address it printed to reconnect this page.",
    );
  });
});
