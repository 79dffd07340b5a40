// The interface's one bridge: calls by id or qualified name with cancellation, and the typed
// event map whose on() returns its own unsubscribe function.
import type { EventMap, EventName } from "./types";
import { BridgeError, pickTransport, type MethodRef, type Transport } from "./transport";

export { BridgeError };
export type { MethodRef };

type Listener = (data: unknown) => void;

export interface PendingCall<T> extends Promise<T> {
  readonly callId: string;
  cancel(): void;
}

export interface CallOptions {
  signal?: AbortSignal;
}

export class Bridge {
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly pending = new Set<string>();
  private counter = 0;
  readonly transport: Transport;

  constructor(makeTransport: (emit: (name: string, data: unknown) => void) => Transport) {
    this.transport = makeTransport((name, data) => this.dispatch(name, data));
  }

  private nextCallId(): string {
    this.counter += 1;
    const rand = Math.floor(Math.random() * 0x100000000).toString(36);
    return `c${Date.now().toString(36)}-${this.counter}-${rand}`;
  }

  call<T = unknown>(method: MethodRef, args: unknown[] = [], opts: CallOptions = {}): PendingCall<T> {
    const callId = this.nextCallId();
    this.pending.add(callId);
    const cancel = () => {
      if (this.pending.has(callId)) this.transport.cancel(callId).catch(() => {});
    };
    const onAbort = () => cancel();
    if (opts.signal) {
      if (opts.signal.aborted) queueMicrotask(cancel);
      else opts.signal.addEventListener("abort", onAbort, { once: true });
    }
    const promise = this.transport.call(callId, method, args).finally(() => {
      this.pending.delete(callId);
      opts.signal?.removeEventListener("abort", onAbort);
    }) as Promise<T>;
    return Object.assign(promise, { callId, cancel });
  }

  cancel(callId: string): void {
    if (this.pending.has(callId)) this.transport.cancel(callId).catch(() => {});
  }

  // Cancels every call still waiting for its answer.
  cancelAll(): void {
    for (const id of [...this.pending]) this.cancel(id);
  }

  pendingCount(): number {
    return this.pending.size;
  }

  on<K extends EventName>(name: K, fn: (data: EventMap[K]) => void): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    const listener = fn as Listener;
    set.add(listener);
    this.transport.listen(name);
    return () => {
      set.delete(listener);
    };
  }

  openURL(url: string): Promise<void> {
    return this.transport.openURL(url);
  }

  ready(): void {
    this.transport.ready();
  }

  private dispatch(name: string, data: unknown): void {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(data);
      } catch (err) {
        console.error(`[bridge] listener for ${name} failed`, err);
      }
    }
  }
}

let instance: Bridge | null = null;

export function bridge(): Bridge {
  if (!instance) instance = new Bridge((emit) => pickTransport(window, emit));
  return instance;
}

export function on<K extends EventName>(name: K, fn: (data: EventMap[K]) => void): () => void {
  return bridge().on(name, fn);
}

export function call<T = unknown>(method: MethodRef, args: unknown[] = [], opts?: CallOptions): PendingCall<T> {
  return bridge().call<T>(method, args, opts);
}

export function cancelCall(callId: string): void {
  bridge().cancel(callId);
}

export function openURL(url: string): Promise<void> {
  return bridge().openURL(url);
}
