// Whether the editor's process still answers this page (browser mode only). When the event
// stream fails or a call gets no answer, a cheap call decides: no answer means the editor has
// stopped, and it is asked again every few seconds until it answers; an answer refused for
// the token means a new run of the editor, which this page's token no longer opens.
import { create } from "zustand";
import { bridge } from "../bridge/bridge";
import { App } from "../bridge/methods";

export const RECHECK_MS = 3000;

export type LinkState = "up" | "gone" | "restarted";

interface LinkStore {
  state: LinkState;
}

export const useLink = create<LinkStore>(() => ({ state: "up" }));

let watching = false;
let checking = false;
let timer: ReturnType<typeof setTimeout> | undefined;

// The transport's refusal of an answer with a status (see transport.ts).
const refusedToken = (err: unknown) => err instanceof Error && /status 401\b/.test(err.message);

async function check(): Promise<void> {
  if (checking) return;
  checking = true;
  clearTimeout(timer);
  let next: LinkState;
  try {
    await App.GetAppVersion();
    next = "up";
  } catch (err) {
    next = refusedToken(err) ? "restarted" : "gone";
  } finally {
    checking = false;
  }
  useLink.setState({ state: next });
  if (next !== "up") timer = setTimeout(() => void check(), RECHECK_MS);
}

export function watchLink(): void {
  if (watching) return;
  watching = true;
  bridge().transport.watchLink((reachable) => {
    // A stream that opens proves the editor is back only once a call goes through too.
    if (!reachable || useLink.getState().state !== "up") void check();
  });
}
