import { describe, expect, it, vi } from "vitest";
import { Bridge, BridgeError } from "./bridge";
import { fnv1a32, methodId } from "./fnv";
import { httpTransport, pickTransport, webkitTransport } from "./transport";

describe("method ids", () => {
  it("are FNV-1a-32 of the qualified name", () => {
    expect(fnv1a32("")).toBe(0x811c9dc5);
    expect(fnv1a32("a")).toBe(0xe40c292c);
    expect(fnv1a32("foobar")).toBe(0xbf9cf968);
    // The same numbers the backend's table computes.
    expect(methodId("WriteLog")).toBe(1800746550);
    expect(methodId("SpawnCLIBatch")).toBe(1465798846);
  });
});

// A stand-in for WebKit's message handler: answers calls from a table of methods.
function fakeWebKit(methods: Record<string, (args: unknown[]) => unknown>) {
  const sent: Array<Record<string, unknown>> = [];
  const waiting = new Map<string, (reply: unknown) => void>();
  const handler = {
    postMessage(msg: unknown): Promise<unknown> {
      const m = msg as Record<string, unknown>;
      sent.push(m);
      if (m.type === "cancel") {
        waiting.get(m.callId as string)?.({ error: "context canceled" });
        return Promise.resolve({});
      }
      if (m.type !== "call") return Promise.resolve({});
      const fn = methods[String(m.method)];
      if (!fn) return Promise.resolve({ error: `unknown method ${String(m.method)}` });
      const out = fn(m.args as unknown[]);
      if (out === "wait") return new Promise((resolve) => waiting.set(m.callId as string, resolve));
      return Promise.resolve(out);
    },
  };
  const win = { webkit: { messageHandlers: { tessaro: handler } } } as unknown as Window;
  return { win, handler, sent };
}

function webkitBridge(methods: Record<string, (args: unknown[]) => unknown>) {
  const fake = fakeWebKit(methods);
  const bridge = new Bridge((emit) => webkitTransport(fake.win, fake.handler, emit));
  const emit = (fake.win as unknown as { __tessaro_emit: (n: string, d: unknown) => void }).__tessaro_emit;
  return { ...fake, bridge, emit };
}

describe("Bridge over WebKit messages", () => {
  it("resolves with the result and rejects with the backend's exact text", async () => {
    const { bridge, sent } = webkitBridge({
      [methodId("Greet")]: (a) => ({ result: `Hello ${a[0]}, It's show time!` }),
      "main.App.WriteLog": () => ({ result: null }),
      "main.App.SpawnCLIBatch": () => ({ error: "Error: batch already running" }),
    });
    await expect(bridge.call(methodId("Greet"), ["Ann"])).resolves.toBe("Hello Ann, It's show time!");
    await expect(bridge.call("main.App.WriteLog", ["x"])).resolves.toBeNull();
    const err = await bridge.call("main.App.SpawnCLIBatch", []).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect((err as Error).message).toBe("Error: batch already running");
    const ids = sent.filter((m) => m.type === "call").map((m) => m.callId);
    expect(new Set(ids).size).toBe(3);
    expect(bridge.pendingCount()).toBe(0);
  });

  it("cancels a pending call by its id, also through an abort signal", async () => {
    const { bridge, sent } = webkitBridge({ "main.App.TranscribeWithTessaro": () => "wait" });
    const p = bridge.call("main.App.TranscribeWithTessaro", []);
    expect(bridge.pendingCount()).toBe(1);
    p.cancel();
    await expect(p).rejects.toThrow("context canceled");
    expect(sent.at(-1)).toEqual({ type: "cancel", callId: p.callId });

    const ctl = new AbortController();
    const q = bridge.call("main.App.TranscribeWithTessaro", [], { signal: ctl.signal });
    ctl.abort();
    await expect(q).rejects.toThrow("context canceled");
    expect(sent.at(-1)).toEqual({ type: "cancel", callId: q.callId });
    // A finished call is not cancelled again.
    const before = sent.length;
    q.cancel();
    expect(sent.length).toBe(before);
  });

  it("delivers events by name and on() returns the unsubscribe function", () => {
    const { bridge, emit } = webkitBridge({});
    const seen: unknown[] = [];
    const off = bridge.on("files:dropped", (paths) => seen.push(paths));
    bridge.on("transcription:status", () => {
      throw new Error("a broken listener does not stop the others");
    });
    const status: string[] = [];
    bridge.on("transcription:status", (s) => status.push(s));
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    emit("files:dropped", ["/a.mp3"]);
    emit("transcription:status", "Uploading…");
    emit("cli:updated", "v2.0.0");
    off();
    emit("files:dropped", ["/b.mp3"]);
    quiet.mockRestore();
    expect(seen).toEqual([["/a.mp3"]]);
    expect(status).toEqual(["Uploading…"]);
  });
});

describe("transport choice", () => {
  it("uses WebKit messages inside the window and HTTP elsewhere", () => {
    expect(pickTransport(fakeWebKit({}).win, () => {}).kind).toBe("webkit");
    expect(pickTransport({} as Window, () => {}).kind).toBe("http");
  });

  it("HTTP posts the call and maps a refused request to an error", async () => {
    const fetch = vi
      .fn()
      .mockResolvedValueOnce(new Response(JSON.stringify({ result: "v1.2.31" }), { status: 200 }))
      .mockResolvedValueOnce(new Response(JSON.stringify({ error: "missing or invalid token" }), { status: 401 }));
    const t = httpTransport({ fetch } as unknown as Window, () => {});
    await expect(t.call("id-1", "main.App.GetAppVersion", [])).resolves.toBe("v1.2.31");
    expect(fetch.mock.calls[0][0]).toBe("/bridge/call");
    expect(JSON.parse(fetch.mock.calls[0][1].body)).toEqual({ callId: "id-1", method: "main.App.GetAppVersion", args: [] });
    await expect(t.call("id-2", 1, [])).rejects.toThrow("bridge request failed with status 401");
    await expect(t.openURL("file:///etc/passwd")).rejects.toThrow(BridgeError);
  });

  it("HTTP reports the editor unreachable when the stream fails or a call gets no answer, and reachable when the stream opens", async () => {
    const streams: EventTarget[] = [];
    class ES extends EventTarget {
      constructor() {
        super();
        streams.push(this);
      }
    }
    const fetch = vi
      .fn()
      .mockResolvedValueOnce(new Response(JSON.stringify({ error: "missing or invalid token" }), { status: 401 }))
      .mockRejectedValueOnce(new TypeError("Failed to fetch"));
    const t = httpTransport({ fetch, EventSource: ES } as unknown as Window, () => {});
    const seen: boolean[] = [];
    t.watchLink((r) => seen.push(r));
    await expect(t.call("id-1", 1, [])).rejects.toThrow("status 401"); // an answer: still reachable
    await expect(t.call("id-2", 1, [])).rejects.toThrow("Failed to fetch");
    t.listen("files:dropped");
    streams[0].dispatchEvent(new Event("error"));
    streams[0].dispatchEvent(new Event("open"));
    expect(seen).toEqual([false, false, true]);
  });
});
