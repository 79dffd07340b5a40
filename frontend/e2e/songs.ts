// Songs the editor journeys open, made here: espeak-ng speech for lyrics the local service
// knows, tones for the rest. And the local service's control API for scripting its answers.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync, truncateSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { BrowserContext, Page } from "@playwright/test";
import { expect } from "./editor";
import type { Cloud, EditorProcess } from "./services";
import { serviceRequest } from "./trust";

export const LYRICS =
  "We drink cold beer tonight, and we dance until the morning light. Then we smoke some weed, oh shit it happens. " +
  "Call mary jane now, she knows the way back home.";

const ff = (...args: string[]) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

// Sung lyrics (spoken, really) with the lyrics registered for the file's digest.
export async function lyricSong(cloud: Cloud, home: string): Promise<string> {
  const dir = path.join(home, "Music");
  const wav = path.join(dir, "speech.wav");
  execFileSync("espeak-ng", ["-s", "110", "-w", wav, LYRICS]);
  const song = path.join(dir, "Lyric Song.mp3");
  ff("-i", wav, "-ac", "2", "-ar", "44100", "-b:a", "96k", song);
  await control(cloud, "/control/lyrics", { fileHash: sha256(song), text: LYRICS });
  return song;
}

export function tone(home: string, name: string, seconds: number, hz: number): string {
  const out = path.join(home, "Music", name);
  ff("-f", "lavfi", "-i", `sine=frequency=${hz}:duration=${seconds}`, "-ac", "1", "-b:a", "16k", out);
  return out;
}

// A file past the size limit: only its size is read before it is refused.
export function oversized(home: string): string {
  const out = path.join(home, "Music", "Huge Song.mp3");
  writeFileSync(out, "");
  truncateSync(out, 16 * 1024 * 1024);
  return out;
}

export const sha256 = (file: string) => createHash("sha256").update(readFileSync(file)).digest("hex");

export async function control(cloud: Cloud, route: string, body?: unknown, method: "POST" | "DELETE" = "POST"): Promise<void> {
  const res = await serviceRequest(cloud, route, {
    method,
    headers: { "X-Admin-Token": cloud.adminToken, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  expect(res.status >= 200 && res.status < 300, `${route}: ${res.text}`).toBe(true);
}

export const fault = (cloud: Cloud, rule: Record<string, unknown>) => control(cloud, "/control/faults", rule);
export const clearFaults = (cloud: Cloud) => control(cloud, "/control/faults", undefined, "DELETE");

// Goes through the local provider's consent page in the tab the interface opens.
export async function signIn(context: BrowserContext, page: Page, editor: EditorProcess): Promise<void> {
  await page.goto(editor.url);
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  const opened = context.waitForEvent("page");
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const tab = await opened;
  await tab.waitForURL(/\/oauth2\/authorize\?/);
  await tab.getByRole("button", { name: "Continue" }).click();
  await expect(tab.getByText("You can close this window")).toBeVisible();
  await tab.close();
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
}

// Calls a bound method by name, as the screens do by id.
export async function bridgeCall(page: Page, id: number, args: unknown[]): Promise<unknown> {
  return page.evaluate(
    ([m, a]) => (window as unknown as { __tessaro: { call: (m: number, a: unknown[]) => Promise<unknown> } }).__tessaro.call(m, a),
    [id, args] as const,
  );
}
