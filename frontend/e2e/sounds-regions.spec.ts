// Edits beyond the words: a manual region marked on the waveform, a sound of the user's own
// imported and used for the selection, the export checked by decoding it, and a render that
// fails on a song that went bad under the editor.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import type { Locator, Page } from "@playwright/test";
import AxeBuilder from "@axe-core/playwright";
import { capture, expect, test } from "./editor";
import { heardPreview, power, rms, samples, span, wavMono, word } from "./sound";
import { bridgeCall, clearFaults, fault, signIn } from "./songs";

test.describe.configure({ mode: "serial", timeout: 240_000 });
test.use({ peers: "sounds-regions" });

// Seeks by pressing the waveform at a time of the 6 s song.
async function pressWaveform(page: Page, seconds: number) {
  const box = (await page.getByTestId("waveform").boundingBox())!;
  await page.mouse.click(box.x + (box.width * seconds) / 6, box.y + box.height / 2);
}

// How many rows the bar's items take, and whether any of them is cut off or out of its box.
function lineOf(bar: Locator) {
  return bar.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const items = [...el.children].map((c) => c.getBoundingClientRect()).filter((r) => r.width > 0);
    const rows = new Set(items.map((r) => Math.round(r.top + r.height / 2)));
    const lines = [...rows].sort((a, b) => a - b).filter((y, i, all) => i === 0 || y - all[i - 1] > 4).length;
    return { lines, clipped: el.scrollWidth > el.clientWidth + 1 || items.some((r) => r.right > box.right + 1) };
  });
}

// The waveform's time labels, in the view's shadow tree, pass axe's contrast rule against what is
// behind them: every label checked, none failed or left undecided.
async function expectReadableTimeline(page: Page) {
  const parts = await page.getByTestId("waveform").evaluate((el) => {
    const root = el.firstElementChild?.shadowRoot;
    return [...(root?.querySelectorAll("[part~=timeline-notch]") ?? [])].filter((n) => n.textContent).map((n) => n.getAttribute("part"));
  });
  // The view fades the labels between the main ones unless told not to: one is among those checked.
  expect(parts).toContain("timeline-notch timeline-notch-secondary");
  const labels = parts.length;
  const result = await new AxeBuilder({ page }).include("[data-testid=waveform]").withRules(["color-contrast"]).analyze();
  const timeline = (nodes: { html: string }[]) => nodes.filter((n) => n.html.includes("timeline-notch"));
  expect(timeline(result.violations.flatMap((v) => v.nodes)).map((n) => n.html)).toEqual([]);
  expect(timeline(result.incomplete.flatMap((v) => v.nodes)).map((n) => n.html)).toEqual([]);
  expect(timeline(result.passes.flatMap((v) => v.nodes)).length).toBe(labels);
}

test("a manual region and a custom sound, exported and heard; then a render that fails", async ({ context, page, editor, cloud }) => {
  const song = path.join(editor.home, "Music", "Region Song.mp3");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=6", "-ar", "44100", "-ac", "1", "-b:a", "64k", song]);
  // The user's own clip: a 1200 Hz horn of a second.
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1200:duration=1", "-ar", "44100", path.join(editor.home, "Music", "Air Horn.wav")]);
  const sung = "one two three four";
  await fault(cloud, { endpoint: "job", kind: "result", resultText: sung, words: sung.split(" ").map((w, i) => ({ word: w, start: 1 + i, end: 1.5 + i, confidence: 0.9 })) });
  await signIn(context, page, editor);
  await bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", [song]]);
  await expect(word(page, "two")).toBeVisible({ timeout: 60_000 });
  await expect(page.getByTestId("ai-banner")).not.toHaveAttribute("data-status", "analyzing", { timeout: 60_000 });
  await expect(page.getByTestId("waveform")).toBeVisible();
  await expect(page.getByText("Loading waveform...")).toBeHidden({ timeout: 30_000 });

  // A region marked from 5.7 s back to 5.2 s, beeped.
  const bar = page.getByTestId("region-bar");
  await pressWaveform(page, 5.7);
  await bar.getByRole("button", { name: "Set start" }).click();
  await expect(bar.getByTestId("region-pending")).toHaveText("Start 0:05");
  await pressWaveform(page, 5.2);
  await bar.getByRole("button", { name: "Set end" }).click();
  await expect(bar.getByTestId("region-count")).toHaveText("Manual regions: 1");
  await expect(bar.getByTestId("region-active")).toHaveText("Active 0:05–0:05");
  await bar.getByRole("combobox", { name: "Effect for the active region" }).click();
  await page.getByRole("option", { name: "Beep", exact: true }).click();
  await expect(bar.getByRole("combobox", { name: "Effect for the active region" })).toHaveText("Beep");
  // Listed with the words, under the same effect.
  await expect(page.getByTestId("sidebar-region")).toContainText(/Region5\.\d\ds - 5\.\d\ds/);
  await expect(page.getByRole("combobox", { name: "Effect for region 0:05–0:05" })).toHaveText("Beep");
  await expect(page.getByTestId("process")).toHaveText("Process 1 edit");
  await page.getByTestId("waveform-panel").scrollIntoViewIfNeeded();
  await capture(page, "region-active");
  await expectReadableTimeline(page);
  // The widest the bar gets, a start pending while a region is active, is one line at both sizes.
  await bar.getByRole("button", { name: "Set start" }).click();
  await expect(bar.getByTestId("region-pending")).toBeVisible();
  await expect(bar.getByTestId("region-active")).toBeVisible();
  for (const [w, h] of [
    [1280, 800],
    [1024, 768],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    expect(await lineOf(bar), `the region bar at ${w}x${h}`).toEqual({ lines: 1, clipped: false });
  }
  await capture(page, "region-bar-widest");
  await bar.getByRole("button", { name: "Cancel" }).click();
  await expect(bar.getByTestId("region-pending")).toBeHidden();
  // Play region: the region with its beep and two seconds before it (the song ends 0.3 s
  // after it), rendered by the engine; the original track does not play.
  await bar.getByRole("button", { name: "Play region" }).click();
  await expect.poll(async () => (await heardPreview(page)).time, { timeout: 10_000 }).toBeGreaterThan(0.2);
  const preview = wavMono((await heardPreview(page)).wav);
  expect(preview.length / 44100).toBeGreaterThan(2.6);
  expect(preview.length / 44100).toBeLessThan(2.9);
  const region = span(preview, 2.05, 2.4); // about 5.25–5.6 s of the song
  expect(power(region, 800)).toBeGreaterThan(20 * power(samples(song, 5.25, 5.6), 800));
  expect(
    await page.evaluate(() => (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media.paused),
  ).toBe(true);
  // Pressing the waveform away from it leaves no region active; pressing it makes it active.
  await pressWaveform(page, 0.5);
  await expect(bar.getByTestId("region-active")).toBeHidden();
  await pressWaveform(page, 5.45);
  await expect(bar.getByTestId("region-active")).toBeVisible();
  await pressWaveform(page, 0.5);

  // The sound imported through the dialog, chosen, and used for two words; one then muted.
  const panel = page.getByTestId("sound-panel");
  await panel.getByRole("button", { name: "Expand My Sounds" }).click(); // folded until asked for
  await expect(panel).toContainText("Your library is empty. Import a short audio clip to get started.");
  await panel.getByRole("button", { name: "+ Import sound" }).click();
  const chooser = page.getByRole("dialog", { name: "Import replacement sound" });
  const folder = chooser.getByRole("textbox", { name: "Folder" });
  // The home folder's listing first, so that it cannot replace the folder typed next.
  await expect(chooser.getByRole("option", { name: "Music" })).toBeVisible();
  await folder.fill(path.join(editor.home, "Music"));
  await folder.press("Enter");
  await chooser.getByRole("option", { name: "Air Horn.wav" }).click();
  await chooser.getByRole("button", { name: "Open", exact: true }).click();
  await expect(panel.getByRole("status")).toContainText("imported and chosen");
  await expect(panel.getByTestId("sound-using")).toHaveText("Using: Air Horn");
  await expect(panel.getByRole("slider", { name: "Replacement sound volume" })).toHaveAttribute("aria-valuetext", "70 percent");
  await expect(panel.getByText("Select words in the transcript or a manual region to apply this sound.")).toBeVisible();
  // The preview plays the one-second clip and ends by itself.
  await panel.getByRole("button", { name: "Preview" }).click();
  await expect(panel.getByRole("button", { name: "Stop preview" })).toBeVisible();
  await expect(panel.getByRole("button", { name: "Preview" })).toBeVisible({ timeout: 10_000 });
  await expect(panel.getByRole("button", { name: "Use for selection" })).toBeDisabled();
  await word(page, "two").click();
  await word(page, "three").click();
  await panel.getByRole("button", { name: "Use for selection" }).click();
  await expect(panel.getByRole("status")).toHaveText("Applied to your selection. Click “Process edits” to hear the result.");
  await expect(page.getByRole("combobox", { name: "Effect for two" })).toHaveText("My Sound: Air Horn");
  await page.getByRole("combobox", { name: "Effect for three" }).click();
  await page.getByRole("option", { name: "Mute", exact: true }).click();
  await expect(page.getByTestId("process")).toHaveText("Process 3 edits");
  await capture(page, "sounds-regions-ready");

  await page.getByTestId("process").click();
  const save = page.getByRole("dialog", { name: "Save Edited Audio" });
  await save.getByRole("textbox", { name: "File name" }).fill("Region Song clean.mp3");
  await save.getByRole("button", { name: "Save", exact: true }).click();
  const done = page.getByRole("dialog", { name: "Processing Complete!" });
  await expect(done).toBeVisible({ timeout: 90_000 });
  const out = path.join(editor.home, "Music", "Region Song clean.mp3");
  const horn = samples(out, 2.1, 2.4);
  expect(power(horn, 1200)).toBeGreaterThan(5 * power(horn, 330));
  expect(rms(samples(out, 3.1, 3.4))).toBeLessThan(0.01);
  const beep = samples(out, 5.3, 5.6);
  expect(power(beep, 800)).toBeGreaterThan(10 * power(beep, 330));
  const kept = samples(out, 0.2, 0.8);
  expect(power(kept, 330)).toBeGreaterThan(10 * Math.max(power(kept, 800), power(kept, 1200)));
  await done.getByRole("button", { name: "Dismiss" }).click();

  // The song goes bad under the editor: the render cannot decode it.
  writeFileSync(song, Buffer.alloc(64 * 1024, 0x5a));
  await page.getByTestId("process").click();
  await save.getByRole("textbox", { name: "File name" }).fill("Region Song again.mp3");
  await save.getByRole("button", { name: "Save", exact: true }).click();
  await expect(page.getByTestId("error-banner")).toContainText("Couldn't create the edited file. Check the word timings and try again.", { timeout: 60_000 });
  await expect(page.getByTestId("processing-overlay")).toBeHidden();
  await expect(page.getByTestId("process")).toBeEnabled();
  await capture(page, "render-failed");
  await clearFaults(cloud);
});
