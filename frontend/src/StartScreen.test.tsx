import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { methodId } from "./bridge/fnv";
import { StartScreen } from "./StartScreen";

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit;
});

describe("start screen", () => {
  it("shows the application info and the FFmpeg status it gets through the bridge", async () => {
    const answers: Record<number, unknown> = {
      [methodId("GetAppInfo")]: { result: { version: "v1.2.31", gitCommit: "8dfa7fb", buildTime: "2026-12-03T02:56:42Z" } },
      [methodId("FfmpegStatus")]: { result: { found: false, path: "", version: "", error: "ffmpeg not found" } },
    };
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        tessaro: {
          postMessage: (m: { type: string; method: number }) =>
            Promise.resolve(m.type === "call" ? answers[m.method] : {}),
        },
      },
    };
    window.__TESSARO_CONFIG__ = { cloudUrl: "https://127.0.0.1:9443/", releasesUrl: "" };
    render(<StartScreen />);
    expect(await screen.findByTestId("app-version")).toHaveProperty("textContent", "v1.2.31");
    expect(await screen.findByText("ffmpeg not found")).toBeTruthy();
    expect(screen.getByTestId("cloud-url").textContent).toBe("https://127.0.0.1:9443");
  });
});
