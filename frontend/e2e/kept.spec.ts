// A song's edits outlive the editor: made, rendered, the editor killed with SIGKILL and started
// again, the song reopened from the recent list comes back with every edit, without a new
// transcription (the service's usage count unchanged), and renders the same bytes. Then the
// kept edits are forgotten from Settings.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import type { Page } from "@playwright/test";
import { capture, expect, test } from "./editor";
import { startEditor, type Cloud } from "./services";
import { word } from "./sound";
import { bridgeCall, clearFaults, fault, signIn } from "./songs";
import { serviceRequest } from "./trust";

test.describe.configure({ mode: "serial", timeout: 240_000 });
test.use({ peers: "kept" });

async function usageCount(page: Page, cloud: Cloud): Promise<number> {
  const auth = await page.evaluate(() => JSON.parse(localStorage.getItem("tessaro_auth") ?? "{}") as { token: string });
  const res = await serviceRequest(cloud, "/api/billing/usage?limit=1", { headers: { Authorization: `Bearer ${auth.token}` } });
  expect(res.status, res.text).toBe(200);
  return JSON.parse(res.text).total as number;
}

async function pressWaveform(page: Page, seconds: number) {
  const box = (await page.getByTestId("waveform").boundingBox())!;
  await page.mouse.click(box.x + (box.width * seconds) / 6, box.y + box.height / 2);
}

async function render(page: Page, name: string): Promise<void> {
  await page.getByTestId("process").click();
  const chooser = page.getByRole("dialog", { name: "Save Edited Audio" });
  await chooser.getByRole("textbox", { name: "File name" }).fill(name);
  await chooser.getByRole("button", { name: "Save", exact: true }).click();
  const done = page.getByRole("dialog", { name: "Processing Complete!" });
  await expect(done).toBeVisible({ timeout: 90_000 });
  await page.keyboard.press("Escape");
  await expect(done).toBeHidden();
}

// Nothing of the page reaches past the window's right edge (the elements that do, named).
async function fitsWidth(page: Page, what: string): Promise<void> {
  for (const [width, height] of [
    [1280, 800],
    [1024, 768],
  ]) {
    await page.setViewportSize({ width, height });
    const wide = await page.evaluate(() =>
      [...document.querySelectorAll("body *")]
        .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1 && el.getBoundingClientRect().width > 0)
        // The innermost: those with no child past the edge themselves.
        .filter((el) => ![...el.children].some((c) => c.getBoundingClientRect().right > window.innerWidth + 1))
        .slice(0, 5)
        .map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
    );
    expect(wide, `${what} at ${width}x${height}`).toEqual([]);
  }
}

const effect = (page: Page, w: string) => page.getByRole("combobox", { name: `Effect for ${w}`, exact: true });

test("edits kept through a SIGKILL come back without a transcription and render the same bytes", async ({ context, page, cloud, guard }) => {
  const first = await startEditor(cloud, {}, { rememberPort: true });
  const home = first.editor.home;
  let second: Awaited<ReturnType<typeof startEditor>> | null = null;
  try {
    const music = path.join(home, "Music");
    const song = path.join(music, "Kept Song.mp3");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=6", "-ar", "44100", "-ac", "1", "-b:a", "64k", song]);
    const sung = "one two three four";
    await fault(cloud, { endpoint: "job", kind: "result", resultText: sung, words: sung.split(" ").map((w, i) => ({ word: w, start: 1 + i, end: 1.5 + i, confidence: 0.9 })) });
    await signIn(context, page, first.editor);
    const usageBefore = await usageCount(page, cloud);
    await bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", [song]]);
    await expect(word(page, "two")).toBeVisible({ timeout: 60_000 });
    await expect(page.getByTestId("ai-banner")).not.toHaveAttribute("data-status", "analyzing", { timeout: 60_000 });
    await expect(page.getByTestId("kept-banner")).toHaveCount(0);
    const usageTranscribed = await usageCount(page, cloud);
    expect(usageTranscribed).toBe(usageBefore + 1);

    // The edits: "two" beeped, "three" reversed, a region muted with a lowpass.
    for (const [w, name] of [
      ["two", "Beep"],
      ["three", "Reverse"],
    ] as const) {
      await word(page, w).click();
      await expect(word(page, w)).toHaveAttribute("aria-pressed", "true");
      await effect(page, w).click();
      await page.getByRole("option", { name, exact: true }).click();
      await expect(effect(page, w)).toHaveText(name);
    }
    await expect(page.getByText("Loading waveform...")).toBeHidden({ timeout: 30_000 });
    const bar = page.getByTestId("region-bar");
    await pressWaveform(page, 5.2);
    await bar.getByRole("button", { name: "Set start" }).click();
    await pressWaveform(page, 5.7);
    await bar.getByRole("button", { name: "Set end" }).click();
    await expect(bar.getByTestId("region-count")).toHaveText("Manual regions: 1");
    await bar.getByRole("combobox", { name: "Effect for the active region" }).click();
    await page.getByRole("option", { name: "Filter Out", exact: true }).click();
    await expect(bar.getByRole("combobox", { name: "Effect for the active region" })).toHaveText("Filter Out");
    const regionText = await page.getByTestId("sidebar-region").textContent();
    await expect(page.getByTestId("process")).toHaveText("Process 3 edits");

    // The render before the restart.
    await render(page, "Kept before.mp3");
    const before = path.join(music, "Kept before.mp3");
    expect(existsSync(before)).toBe(true);

    // On disk within a second of the last edit.
    const reviews = path.join(home, ".config", "TessaroEditor", "reviews");
    await expect.poll(() => (existsSync(reviews) ? readdirSync(reviews).filter((n) => n.endsWith(".review")) : []), { timeout: 5000 }).toHaveLength(1);
    await expect.poll(() => readFileSync(path.join(reviews, readdirSync(reviews).find((n) => n.endsWith(".review"))!), "utf8")).toContain('"lowpass"');

    // Killed as by a crash, then started again on the same address.
    guard.allow(/ERR_CONNECTION_REFUSED|Failed to load resource|status of 401/);
    await first.kill();
    second = await startEditor(cloud, {}, { home, rememberPort: true });
    expect(second.editor.origin).toBe(first.editor.origin);
    await page.goto(second.editor.url);
    await expect(page.getByTestId("welcome-screen")).toBeVisible();
    const recent = page.getByRole("region", { name: "Recent" });
    const item = recent.getByRole("button", { name: /Kept Song\.mp3/ });
    await expect(item).toContainText("Edits kept");
    await capture(page, "kept-recent");

    await item.click();
    const banner = page.getByTestId("kept-banner");
    await expect(banner).toContainText(/^Restored your edits from .+\. No new transcription was needed\./);
    await expect(banner.getByRole("button", { name: "Transcribe again" })).toBeEnabled();
    for (const [w, name] of [
      ["two", "Beep"],
      ["three", "Reverse"],
    ] as const) {
      await expect(word(page, w)).toHaveAttribute("aria-pressed", "true");
      await expect(effect(page, w)).toHaveText(name);
    }
    await expect(word(page, "one")).toHaveAttribute("aria-pressed", "false");
    await expect(page.getByTestId("sidebar-region")).toHaveText(regionText!);
    await expect(page.getByTestId("process")).toHaveText("Process 3 edits");
    // The undo history starts with the restored state.
    await expect(page.getByRole("button", { name: /^Undo/ })).toBeDisabled();
    expect(await usageCount(page, cloud)).toBe(usageTranscribed);
    await fitsWidth(page, "the restored song");
    await capture(page, "kept-restored");

    // The same review renders the same bytes.
    await render(page, "Kept after.mp3");
    const after = path.join(music, "Kept after.mp3");
    expect(readFileSync(after).equals(readFileSync(before))).toBe(true);
    expect(await usageCount(page, cloud)).toBe(usageTranscribed);

    // Settings: this song's kept edits forgotten, then (after a new edit kept them again) all,
    // after the question.
    await page.getByTestId("account-button").click();
    await page.getByRole("tab", { name: "Settings" }).click();
    const section = page.getByTestId("kept-edits");
    await expect(section.getByTestId("kept-count")).toHaveText(/^1 song has kept edits \(/);
    await section.scrollIntoViewIfNeeded();
    await capture(page, "kept-settings");
    await section.getByRole("button", { name: "Forget this song" }).click();
    await expect(section.getByTestId("kept-note")).toHaveText("This song’s kept edits were forgotten.");
    await expect(section.getByTestId("kept-count")).toHaveText("No songs have kept edits.");
    await expect.poll(() => readdirSync(reviews).filter((n) => n.endsWith(".review"))).toHaveLength(0);
    await page.keyboard.press("Escape");

    await word(page, "four").click();
    await expect.poll(() => readdirSync(reviews).filter((n) => n.endsWith(".review")), { timeout: 5000 }).toHaveLength(1);
    await page.getByTestId("account-button").click();
    await page.getByRole("tab", { name: "Settings" }).click();
    await section.getByRole("button", { name: "Forget all…" }).click();
    const ask = section.getByRole("group", { name: /Forget the kept edits of 1 song\?/ });
    await expect(ask).toContainText("Songs you open again will be transcribed again.");
    await capture(page, "kept-forget-all");
    await ask.getByRole("button", { name: "Forget all kept edits" }).click();
    await expect(section.getByTestId("kept-note")).toHaveText("All kept edits were forgotten.");
    await expect(section.getByTestId("kept-count")).toHaveText("No songs have kept edits.");
    expect(readdirSync(reviews)).toEqual([]);
  } finally {
    await clearFaults(cloud);
    await second?.stop();
    await first.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
