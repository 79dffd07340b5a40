// A file dropped on the page in browser mode: its bytes go to the editor's upload route with
// progress, and the path answered opens like a chosen file; refusals and error answers show
// their text; in the window the shell's own drop hook is the only way in.
import { beforeEach, describe, expect, it, vi } from "vitest";

const transport = vi.hoisted(() => ({ kind: "http" as "http" | "webkit" }));
vi.mock("../bridge/methods", () => ({ App: { WriteLog: vi.fn(async () => null) } }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn(), transport }) }));
vi.mock("./cloudClient", () => ({
  cloudBase: () => "https://cloud.test",
  getApiKey: async () => "key",
  recordClient: () => ({ authStore: { isValid: false, token: "", record: null, clear() {} } }),
}));

import { useEditor } from "./editor";
import { useMessages } from "./messages";
import { useSession } from "./session";

// The one request the page makes, answered by the test.
class FakeXHR {
  static last: FakeXHR | null = null;
  method = "";
  url = "";
  headers: Record<string, string> = {};
  withCredentials = false;
  body: unknown = null;
  status = 0;
  responseText = "";
  private listeners = new Map<string, (e?: unknown) => void>();
  upload = { addEventListener: (n: string, fn: (e: unknown) => void) => this.listeners.set(`upload:${n}`, fn) };
  constructor() {
    FakeXHR.last = this;
  }
  open(method: string, url: string) {
    this.method = method;
    this.url = url;
  }
  setRequestHeader(k: string, v: string) {
    this.headers[k] = v;
  }
  addEventListener(n: string, fn: () => void) {
    this.listeners.set(n, fn);
  }
  send(body: unknown) {
    this.body = body;
  }
  progress(loaded: number, total: number) {
    this.listeners.get("upload:progress")?.({ lengthComputable: true, loaded, total });
  }
  answer(status: number, body: string) {
    this.status = status;
    this.responseText = body;
    this.listeners.get("load")?.();
  }
  fail() {
    this.listeners.get("error")?.();
  }
}

const song = (name: string, bytes = 2048) => new File([new Uint8Array(bytes)], name, { type: "audio/mpeg" });
let openPath: ReturnType<typeof vi.fn<(path: string, from: "drop" | "recent") => Promise<void>>>;

beforeEach(() => {
  transport.kind = "http";
  FakeXHR.last = null;
  vi.stubGlobal("XMLHttpRequest", FakeXHR);
  useMessages.getState().resetEditor();
  openPath = vi.fn(async (_path: string, _from: "drop" | "recent") => {});
  useEditor.setState({ openPath, uploadProgress: null });
  useSession.setState({ signedIn: true });
  useMessages.getState().showStatus("");
});

describe("a drop in browser mode", () => {
  it("sends the song's bytes with progress, then opens the path the editor answers", async () => {
    const file = song("Mix #1 & more.mp3");
    const done = useEditor.getState().dropInPage([new File(["x"], "notes.txt"), file]);
    const xhr = FakeXHR.last!;
    expect([xhr.method, xhr.url, xhr.body]).toEqual(["POST", "/bridge/upload?name=Mix%20%231%20%26%20more.mp3", file]);
    expect(useMessages.getState().loadingMessage).toBe("Uploading Mix #1 & more.mp3…");
    xhr.progress(512, 2048);
    expect(useEditor.getState().uploadProgress).toBe(0.25);
    xhr.answer(200, JSON.stringify({ path: "/cache/tessaro/uploads/ab12/Mix #1 & more.mp3" }));
    await done;
    expect(openPath).toHaveBeenCalledWith("/cache/tessaro/uploads/ab12/Mix #1 & more.mp3", "drop");
    expect(useEditor.getState().uploadProgress).toBeNull();
  });

  it.each([
    ["an error answer shows its text", (x: FakeXHR) => x.answer(413, JSON.stringify({ error: "the file is larger than 2 GiB" })), "the file is larger than 2 GiB"],
    ["an answer without a text shows its status", (x: FakeXHR) => x.answer(502, "bad gateway"), "upload failed with status 502"],
    ["a lost connection says the editor may be gone", (x: FakeXHR) => x.fail(), "Could not send the file to Tessaro Editor. Is it still running?"],
  ])("%s", async (_name, end, text) => {
    const done = useEditor.getState().dropInPage([song("a.mp3")]);
    end(FakeXHR.last!);
    await done;
    expect(useMessages.getState()).toMatchObject({ errorMessage: text, loadingMessage: "" });
    expect(useEditor.getState().uploadProgress).toBeNull();
    expect(openPath).not.toHaveBeenCalled();
  });

  it.each([
    ["no song among the files", [new File(["x"], "cover.flac")], "That file type isn't supported. Drop an MP3, WAV or Opus file."],
    [
      "a song over the size limit",
      [song("big.mp3", 16 * 1048576)],
      "File size (16.00 MB) exceeds maximum allowed size of 15 MB. Please select a smaller file or compress your audio.",
    ],
  ])("%s is refused before any byte is sent", async (_name, files, text) => {
    await useEditor.getState().dropInPage(files);
    expect(FakeXHR.last).toBeNull();
    expect(useMessages.getState().errorMessage).toBe(text);
  });

  it("does nothing in the window, whose drop hook delivers paths, nor while a song is open", async () => {
    transport.kind = "webkit";
    await useEditor.getState().dropInPage([song("a.mp3")]);
    transport.kind = "http";
    useMessages.getState().selectFile("/m/open.mp3");
    await useEditor.getState().dropInPage([song("a.mp3")]);
    expect(FakeXHR.last).toBeNull();
    expect(useMessages.getState().errorMessage).toBe("");
    expect(useMessages.getState().statusMessage).toBe("Finish with the song that is open, then start a New file to open another.");
  });

  it("is refused with a notice while signed out, and nothing is sent", async () => {
    useSession.setState({ signedIn: false });
    await useEditor.getState().dropInPage([song("a.mp3")]);
    expect(FakeXHR.last).toBeNull();
    expect(openPath).not.toHaveBeenCalled();
    expect(useMessages.getState().statusMessage).toBe("Sign in first, then drop your song again.");
  });
});
