// How calls and events travel: WebKit script messages in the desktop window, HTTP with
// Server-Sent Events in browser mode. Both answer a call with {result} or {error}.

export type MethodRef = number | string;
export type EmitFn = (name: string, data: unknown) => void;

export interface Transport {
  readonly kind: "webkit" | "http";
  call(callId: string, method: MethodRef, args: unknown[]): Promise<unknown>;
  cancel(callId: string): Promise<void>;
  // Starts delivering the backend's events of this name to emit.
  listen(name: string): void;
  openURL(url: string): Promise<void>;
  // Tells the backend that the interface is running.
  ready(): void;
  // Reports whether the backend's process looks reachable: false when the event stream fails
  // or a call cannot reach it, true when the stream (re)opens. Only browser mode can lose it;
  // the window lives and dies with the editor.
  watchLink(fn: (reachable: boolean) => void): void;
}

// The text of a rejected call is exactly the backend's error text.
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BridgeError";
  }
}

type Reply = { result?: unknown; error?: string } | null | undefined;

function settle(reply: Reply): unknown {
  if (reply && typeof reply === "object" && typeof reply.error === "string") throw new BridgeError(reply.error);
  return reply && typeof reply === "object" ? (reply.result ?? null) : null;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { tessaro?: MessageHandler } };
  __tessaro_emit?: EmitFn;
}

export function webkitHandler(win: Window): MessageHandler | undefined {
  return (win as unknown as WebKitWindow).webkit?.messageHandlers?.tessaro;
}

export function webkitTransport(win: Window, handler: MessageHandler, emit: EmitFn): Transport {
  // The shell delivers every event through this one function; names need no registration.
  (win as unknown as WebKitWindow).__tessaro_emit = emit;
  return {
    kind: "webkit",
    async call(callId, method, args) {
      return settle((await handler.postMessage({ type: "call", callId, method, args })) as Reply);
    },
    async cancel(callId) {
      await handler.postMessage({ type: "cancel", callId });
    },
    listen() {},
    async openURL(url) {
      settle((await handler.postMessage({ type: "openURL", url })) as Reply);
    },
    ready() {
      handler.postMessage({ type: "ready" }).catch(() => {});
    },
    watchLink() {},
  };
}

export function httpTransport(win: Window, emit: EmitFn): Transport {
  let source: EventSource | null = null;
  const names = new Set<string>();
  const watchers = new Set<(reachable: boolean) => void>();
  const tell = (reachable: boolean) => watchers.forEach((fn) => fn(reachable));
  const post = async (path: string, body: unknown) => {
    let res: Response;
    try {
      res = await win.fetch(path, {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
    } catch (err) {
      tell(false); // no answer at all: the process may be gone
      throw err;
    }
    if (!res.ok) throw new BridgeError(`bridge request failed with status ${res.status}`);
    return (await res.json()) as Reply;
  };
  return {
    kind: "http",
    async call(callId, method, args) {
      return settle(await post("/bridge/call", { callId, method, args }));
    },
    async cancel(callId) {
      await post("/bridge/cancel", { callId });
    },
    listen(name) {
      if (names.has(name)) return;
      names.add(name);
      if (!source) {
        const ES = (win as unknown as { EventSource: typeof EventSource }).EventSource;
        source = new ES("/bridge/events");
        source.addEventListener("error", () => tell(false));
        source.addEventListener("open", () => tell(true));
      }
      source.addEventListener(name, (ev) => {
        const text = (ev as MessageEvent<string>).data;
        let data: unknown = null;
        try {
          data = JSON.parse(text);
        } catch {
          return;
        }
        emit(name, data);
      });
    },
    async openURL(url) {
      if (!/^https?:\/\//i.test(url)) throw new BridgeError(`cannot open "${url}": only http and https addresses are opened`);
      win.open(url, "_blank", "noopener");
    },
    ready() {},
    watchLink(fn) {
      watchers.add(fn);
    },
  };
}

export function pickTransport(win: Window, emit: EmitFn): Transport {
  const handler = webkitHandler(win);
  return handler ? webkitTransport(win, handler, emit) : httpTransport(win, emit);
}
