// Songs named on the editor's command line, or handed over by a later launch, open once the
// welcome screen can take them: not before sign-in, not over a song that is open.
import { beforeAll, describe, expect, it, vi } from "vitest";

const handlers = vi.hoisted(() => new Map<string, (data: unknown) => void>());
vi.mock("../bridge/methods", () => ({ App: { WriteLog: vi.fn(async () => null) } }));
vi.mock("../bridge/bridge", () => ({
  on: (name: string, fn: (data: unknown) => void) => {
    handlers.set(name, fn);
    return () => {};
  },
  bridge: () => ({ openURL: vi.fn(), transport: { kind: "webkit" } }),
}));
vi.mock("./cloudClient", () => ({
  cloudBase: () => "https://cloud.test",
  getApiKey: async () => "key",
  recordClient: () => ({ authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));

import { openLaunchFiles, useEditor, wireDrops } from "./editor";
import { useMessages } from "./messages";
import { useSession } from "./session";

const openPath = vi.fn(async (_path: string, _from: "drop" | "recent") => {});

beforeAll(() => {
  window.__TESSARO_CONFIG__ = { openFiles: ["/music/notes.txt", "/music/first song.mp3", "/music/second.wav", 7] };
  useEditor.setState({ openPath });
  wireDrops();
});

describe("songs given at launch", () => {
  it("wait for the sign-in, then the first song the editor can open opens", () => {
    useSession.setState({ signedIn: false });
    openLaunchFiles();
    expect(openPath).not.toHaveBeenCalled();
    expect(useMessages.getState().statusMessage).toBe("");

    useSession.setState({ signedIn: true });
    openLaunchFiles();
    expect(openPath.mock.calls).toEqual([["/music/first song.mp3", "drop"]]);
    openLaunchFiles(); // taken once
    expect(openPath).toHaveBeenCalledTimes(1);
  });

  it("from a later launch wait while a song is open, saying why, and the newest launch wins", () => {
    openPath.mockClear();
    useMessages.getState().selectFile("/music/first song.mp3");
    handlers.get("files:open")!(["/music/later.mp3"]);
    handlers.get("files:open")!(["/music/latest.opus"]);
    expect(openPath).not.toHaveBeenCalled();
    expect(useMessages.getState().statusMessage).toBe("Finish with the song that is open, then start a New file to open another.");

    // Back on the welcome screen (New file), the waiting song opens.
    useMessages.getState().resetEditor();
    openLaunchFiles();
    expect(openPath.mock.calls).toEqual([["/music/latest.opus", "drop"]]);
  });

  it("that the editor cannot open are refused with the drop's text", () => {
    handlers.get("files:open")!(["/music/cover.jpg"]);
    expect(useMessages.getState().errorMessage).toBe("That file type isn't supported. Drop an MP3, WAV or Opus file.");
  });
});
