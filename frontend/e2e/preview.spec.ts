// A word heard with its effect before any export: the sidebar's play button and Enter in the
// transcript play a few seconds around the word rendered by the engine, the beep is in those
// samples where the word is, and another effect chosen is heard at the next play.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { capture, expect, test } from "./editor";
import { heardPreview as heard, power, rms, samples, span, wavMono, word } from "./sound";
import { bridgeCall, fault, signIn } from "./songs";

test.describe.configure({ mode: "serial", timeout: 180_000 });
test.use({ peers: "editor-preview" });

const BEEP_HZ = 800; // the engine's beep

test("a word played from the sidebar and with Enter is heard with its effect, and another effect at the next play", async ({ context, page, editor, cloud }) => {
  const song = path.join(editor.home, "Music", "Preview Song.mp3");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=8", "-ar", "44100", "-ac", "2", "-b:a", "128k", song]);
  const sung = "one two three four five";
  const words = sung.split(" ").map((w, i) => ({ word: w, start: 1 + i, end: 1.5 + i, confidence: 0.9 }));
  await fault(cloud, { endpoint: "job", kind: "result", resultText: sung, words });
  await signIn(context, page, editor);
  await bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", [song]]);
  await expect(word(page, "three")).toBeVisible({ timeout: 60_000 });
  await expect(page.getByTestId("ai-banner")).not.toHaveAttribute("data-status", "analyzing", { timeout: 60_000 });

  // "three" (3.0–3.5 s) beeped.
  await word(page, "three").click();
  await expect(word(page, "three")).toHaveAttribute("aria-pressed", "true");
  await page.getByRole("combobox", { name: "Effect for three" }).click();
  await page.getByRole("option", { name: "Beep", exact: true }).click();
  await expect(page.getByRole("combobox", { name: "Effect for three" })).toHaveText("Beep");

  const entry = page.getByTestId("sidebar-entry").filter({ hasText: "three" });
  await entry.getByRole("button", { name: "Play word with its effect" }).click();
  await expect.poll(async () => (await heard(page)).time, { timeout: 10_000 }).toBeGreaterThan(0.2);
  const beeped = await heard(page);
  expect(beeped.src).toMatch(/\/bridge\/media\//);
  const pcm = wavMono(beeped.wav);
  // Two seconds either side: 1.0 to 5.5 s of the song.
  expect(pcm.length / 44100).toBeCloseTo(4.5, 1);
  const original = samples(song, 1, 5.5);
  const inWord = span(pcm, 2.05, 2.45); // 3.05–3.45 s, inside the word's fades
  expect(power(inWord, BEEP_HZ)).toBeGreaterThan(20 * power(span(original, 2.05, 2.45), BEEP_HZ));
  expect(power(inWord, BEEP_HZ)).toBeGreaterThan(0.01);
  // The song itself, untouched, away from the word.
  const before = span(pcm, 0.2, 1.2);
  expect(power(before, BEEP_HZ)).toBeLessThan(0.002);
  expect(rms(before)).toBeCloseTo(rms(span(original, 0.2, 1.2)), 1);
  // The original track is not what plays.
  expect(await page.evaluate(() => (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media.paused)).toBe(true);
  await capture(page, "preview-word");

  // Another effect: the next play renders it, from a new address.
  await page.getByRole("combobox", { name: "Effect for three" }).click();
  await page.getByRole("option", { name: "Mute", exact: true }).click();
  await expect(page.getByRole("combobox", { name: "Effect for three" })).toHaveText("Mute");
  // Enter in the transcript plays the word under its cursor (the one last clicked) the same way.
  await page.getByTestId("transcript-words").focus();
  await page.keyboard.press("Enter");
  await expect.poll(async () => (await heard(page)).src, { timeout: 10_000 }).not.toBe(beeped.src);
  const muted = wavMono((await heard(page)).wav);
  expect(rms(span(muted, 2.05, 2.45))).toBeLessThan(0.001);
  expect(power(span(muted, 2.05, 2.45), BEEP_HZ)).toBeLessThan(0.001);
  expect(rms(span(muted, 0.2, 1.2))).toBeCloseTo(rms(span(original, 0.2, 1.2)), 1);
});
