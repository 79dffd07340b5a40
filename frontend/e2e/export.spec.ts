// The export a user makes: words given their effects, the render with its overlay, the file it
// writes (checked by ffprobe, its bytes and its sound), the completion dialog and deleting the
// original.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { capture, expect, test } from "./editor";
import { power, rms, samples, word } from "./sound";
import { bridgeCall, clearFaults, control, fault, signIn } from "./songs";

test.describe.configure({ mode: "serial", timeout: 180_000 });
test.use({ peers: "editor-export" });

test("effects per word, a render through the save dialog, its file checked, played, and the original deleted", async ({ context, page, editor, cloud }) => {
  const song = path.join(editor.home, "Music", "Export Song.mp3");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=6", "-ar", "44100", "-ac", "1", "-b:a", "64k", "-id3v2_version", "3", "-metadata", "title=Export Tone", song]);
  const sung = "one two three four";
  const words = sung.split(" ").map((w, i) => ({ word: w, start: 1 + i, end: 1.5 + i, confidence: 0.9 }));
  await fault(cloud, { endpoint: "job", kind: "result", resultText: sung, words });
  // One instrumental piece a day: the instrumental render below asks for two.
  await control(cloud, "/control/plan", { instrumentalAllowance: 1 });
  await signIn(context, page, editor);
  await bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", [song]]);
  await expect(word(page, "two")).toBeVisible({ timeout: 60_000 });
  await expect(page.getByTestId("ai-banner")).not.toHaveAttribute("data-status", "analyzing", { timeout: 60_000 });

  // One effect for both words, then each its own: "two" muted, "three" beeped.
  await word(page, "two").click();
  await word(page, "three").click();
  const forAll = page.getByRole("combobox", { name: "Effect for all selected words" });
  await forAll.click();
  await page.getByRole("option", { name: "Reverse", exact: true }).click();
  await expect(forAll).toHaveText("Effect for all…");
  for (const w of ["two", "three"]) await expect(page.getByRole("combobox", { name: `Effect for ${w}` })).toHaveText("Reverse");
  await word(page, "two").click();
  await word(page, "three").click();
  for (const [w, effect] of [
    ["two", "Mute"],
    ["three", "Beep"],
  ] as const) {
    await word(page, w).click();
    await expect(word(page, w)).toHaveAttribute("aria-pressed", "true");
    await page.getByRole("combobox", { name: `Effect for ${w}` }).click();
    await page.getByRole("option", { name: effect, exact: true }).click();
    await expect(page.getByRole("combobox", { name: `Effect for ${w}` })).toHaveText(effect);
  }
  await expect(page.getByTestId("process")).toHaveText("Process 2 edits");

  // Beside the original would be the original itself: the save dialog asks instead.
  await page.evaluate(() => {
    const seen: string[] = ((window as unknown as { __overlay: string[] }).__overlay = []);
    new MutationObserver(() => {
      const o = document.querySelector("[data-testid=processing-overlay]");
      if (o) seen.push(`${o.querySelector("[data-testid=processing-title]")?.textContent}|${o.textContent}`);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.getByRole("checkbox", { name: "Save beside original" }).click();
  await capture(page, "export-ready");
  await page.getByTestId("process").click();
  const chooser = page.getByRole("dialog", { name: "Save Edited Audio" });
  await expect(chooser).toBeVisible();
  // It opens in the song's folder, offering the editor's own name there.
  await expect(chooser.getByRole("textbox", { name: "Folder" })).toHaveValue(path.dirname(song));
  await expect(chooser.getByRole("textbox", { name: "File name" })).toHaveValue("Export Song (clean).mp3");
  await chooser.getByRole("textbox", { name: "File name" }).fill("Export Song clean.mp3");
  await chooser.getByRole("button", { name: "Save", exact: true }).click();

  const done = page.getByRole("dialog", { name: "Processing Complete!" });
  await expect(done).toBeVisible({ timeout: 60_000 });
  const out = path.join(path.dirname(song), "Export Song clean.mp3");
  await expect(done.getByTestId("complete-path")).toHaveText(out);
  const overlay = await page.evaluate(() => (window as unknown as { __overlay: string[] }).__overlay);
  expect(overlay.length).toBeGreaterThan(0);
  expect(overlay.join("\n")).toMatch(/seconds elapsed/);
  await capture(page, "export-complete");

  // The file: an MP3 at the source's rate, its ID3 tag kept, "two" silent and "three" a beep.
  const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_format", "-show_streams", "-of", "json", out]).toString());
  expect(probe.format.format_name).toBe("mp3");
  expect(probe.streams[0].sample_rate).toBe("44100");
  const bytes = readFileSync(out);
  expect(bytes.subarray(0, 3).toString("latin1")).toBe("ID3");
  expect(bytes.includes(Buffer.from("Export Tone"))).toBe(true);
  expect(rms(samples(out, 2.1, 2.4))).toBeLessThan(0.01);
  const beep = samples(out, 3.1, 3.4);
  expect(power(beep, 800)).toBeGreaterThan(10 * power(beep, 330));
  const kept = samples(out, 0.2, 0.8);
  expect(power(kept, 330)).toBeGreaterThan(10 * power(kept, 800));

  // Playing the edited file from the dialog.
  await done.getByRole("button", { name: "Play Edited Audio" }).click();
  await expect(done).toBeHidden();
  await expect
    .poll(() => page.evaluate(() => (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media.currentTime))
    .toBeGreaterThan(0.2);
  await page.evaluate(() => (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media.pause());

  // The More menu: Escape closes it and gives the focus back; Reset edits asks first.
  const more = page.getByRole("button", { name: "More" });
  await more.click();
  await expect(page.getByRole("menuitem", { name: "Reset edits" })).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(page.getByRole("menu")).toBeHidden();
  await expect(more).toBeFocused();
  await more.click();
  await page.getByRole("menuitem", { name: "Reset edits" }).click();
  const reset = page.getByRole("dialog", { name: "Reset all edits?" });
  await expect(reset).toContainText("2 selected words will be removed");
  await expect(reset).toContainText("Your edited audio file will be removed");
  await capture(page, "export-reset-confirm");
  await reset.getByRole("button", { name: "Cancel" }).click();
  await expect(reset).toBeHidden();
  await expect(page.getByTestId("process")).toHaveText("Process 2 edits");

  // Another render with two instrumental words where the plan has one piece left: the later
  // word is switched to Mute first. Then the original is deleted from the completion dialog.
  for (const w of ["one", "four"]) {
    await word(page, w).click();
    await page.getByRole("combobox", { name: `Effect for ${w}` }).click();
    await page.getByRole("option", { name: "Instrumental", exact: true }).click();
    await expect(page.getByRole("combobox", { name: `Effect for ${w}` })).toHaveText("Instrumental");
  }
  await expect(page.getByTestId("instrumental-note")).toHaveText(
    "Processing uses Tessaro credits for new instrumental pieces. Pieces already delivered in this session are included.",
  );
  await page.evaluate(() => ((window as unknown as { __overlay: string[] }).__overlay.length = 0));
  await page.getByRole("checkbox", { name: "Save beside original" }).click();
  await page.getByTestId("process").click();
  const short = page.getByRole("dialog", { name: "Not enough instrumental pieces left" });
  await expect(short).toContainText("This render needs 2 new instrumental pieces, and your plan has 1 left today.");
  await expect(short.getByTestId("shortfall-words")).toHaveText("Past the allowance: four (0:04)");
  await expect(short.getByRole("combobox", { name: "Effect for the words past the allowance" })).toHaveText("Mute");
  await capture(page, "export-shortfall");
  await short.getByRole("button", { name: "Switch and render" }).click();
  await expect(page.getByRole("combobox", { name: "Effect for four", includeHidden: true })).toHaveText("Mute");
  await chooser.getByRole("textbox", { name: "File name" }).fill("Export Song again.mp3");
  await chooser.getByRole("button", { name: "Save", exact: true }).click();
  await expect(done).toBeVisible({ timeout: 90_000 });
  expect((await page.evaluate(() => (window as unknown as { __overlay: string[] }).__overlay)).join("\n")).toContain(
    "Preparing Instrumental and rendering your edits…",
  );
  await expect(done.getByTestId("complete-fallback")).toHaveCount(0); // "one" got its piece
  const again = path.join(path.dirname(song), "Export Song again.mp3");
  expect(rms(samples(again, 2.1, 2.4))).toBeLessThan(0.01); // "two" is still muted
  await done.getByRole("button", { name: "Delete Original File" }).click();
  const ask = page.getByRole("dialog", { name: "Delete original file?" });
  await expect(ask).toContainText("This will permanently delete the original audio file from your computer.");
  await ask.getByRole("button", { name: "Delete", exact: true }).click();
  const deleted = page.getByRole("dialog", { name: "Original file deleted" });
  await expect(deleted).toContainText("The original audio file was removed successfully.");
  expect(existsSync(song)).toBe(false);
  expect(existsSync(out)).toBe(true);
  await expect(page.getByRole("region", { name: "Recent" })).toBeHidden();
  await capture(page, "export-original-deleted");
  await deleted.locator("footer").getByRole("button", { name: "Close" }).click();
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
  await clearFaults(cloud);
});
