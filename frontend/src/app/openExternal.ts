// Opens a web page outside the interface: the system browser in the window, a new tab of the
// user's browser in browser mode. A failure only reaches the console.
import { openURL } from "../bridge/bridge";

export function openExternal(url: string): void {
  openURL(url).catch((err: unknown) => console.warn(`[app] cannot open ${url}`, err));
}
