// Reviewing a song from the keyboard: opened with Ctrl+O, every flagged word visited with K and
// J, effects chosen with number keys, an edit undone and redone, a word heard with Enter, the
// export started with Ctrl+E.
// No mouse after sign-in; the journey counts its key presses and times itself. Then the layout
// at both window sizes with a short song of 6 flags and a long one of 64.
import { existsSync } from "node:fs";
import type { Page } from "@playwright/test";
import { capture, expect, expectAccessible, test } from "./editor";
import { bridgeCall, clearFaults, fault, signIn, tone } from "./songs";
import type { Cloud } from "./services";

test.describe.configure({ mode: "serial", timeout: 240_000 });
test.use({ peers: "review-keys" });

const vocabulary = ["love", "night", "city", "dance", "fire", "dream", "road", "heart", "light", "home", "rain", "gold"];

// `count` words `gap` seconds apart; every `every`th (from `offset`) is "shit", which the list flags.
function script(count: number, gap: number, every: number, offset: number) {
  const words = Array.from({ length: count }, (_, i) => ({
    word: i % every === offset ? "shit" : `${vocabulary[i % vocabulary.length]}${i % 6 === 4 ? "." : ""}`,
    start: Number((i * gap).toFixed(3)),
    end: Number((i * gap + gap * 0.75).toFixed(3)),
    confidence: 0.9,
  }));
  return { words, flagged: words.filter((w) => w.word === "shit").length };
}

async function scriptSong(cloud: Cloud, count: number, gap: number, every: number, offset: number) {
  const s = script(count, gap, every, offset);
  await fault(cloud, { endpoint: "job", kind: "result", resultText: s.words.map((w) => w.word).join(" "), words: s.words });
  await fault(cloud, { endpoint: "review", kind: "delay", delayMs: 1 });
  return s;
}

// Transcript lines wholly inside the transcript's scroller.
const visibleLines = (page: Page) =>
  page.evaluate(() => {
    const box = document.querySelector("[data-testid=transcript-words]")!.getBoundingClientRect();
    const bottom = Math.min(box.bottom, window.innerHeight);
    return [...document.querySelectorAll("[data-line]")].filter((l) => {
      const r = l.getBoundingClientRect();
      return r.top >= box.top - 1 && r.bottom <= bottom + 1;
    }).length;
  });

const media = (page: Page) =>
  page.evaluate(() => {
    const m = (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media;
    return { t: m.currentTime, paused: m.paused };
  });

async function settled(page: Page) {
  await expect(page.getByTestId("ai-banner")).toHaveAttribute("data-status", /completed|idle|failed/, { timeout: 90_000 });
  await expect(page.getByText("Loading waveform...")).toBeHidden({ timeout: 30_000 });
}

test("a song reviewed from the keyboard alone, from opening to export", async ({ context, page, editor, cloud }) => {
  const song = tone(editor.home, "Review Song.mp3", 29, 392);
  const { words, flagged } = await scriptSong(cloud, 70, 0.4, 12, 5);
  expect(flagged).toBe(6);
  await page.setViewportSize({ width: 1024, height: 768 });
  await signIn(context, page, editor);
  // The moments, on the page's clock, the review's end is first shown and the export's result.
  await page.evaluate(() => {
    const w = window as unknown as { __marks: Record<string, number> };
    const marks: Record<string, number> = (w.__marks = {});
    const look = () => {
      if (!("review" in marks) && document.querySelector("[data-testid=ai-banner]")?.textContent?.includes("AI review complete")) marks.review = performance.now();
      if (!("output" in marks) && document.querySelector("[data-testid=complete-path]")) marks.output = performance.now();
      if ("output" in marks) observer.disconnect();
    };
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  let presses = 0;
  const press = async (key: string) => {
    presses += 1;
    await page.keyboard.press(key);
  };
  const type = async (text: string) => {
    presses += text.length;
    await page.keyboard.type(text);
  };
  const started = Date.now();

  // Open: Ctrl+O, then the chooser's folder field takes the song's folder.
  await press("Control+o");
  const chooser = page.getByRole("dialog", { name: "Select Audio File" });
  await expect(chooser).toBeVisible();
  const list = chooser.getByRole("listbox", { name: "Folder contents" });
  // Tab to the folder's contents, as a keyboard user does.
  for (let i = 0; i < 8 && !(await list.evaluate((el) => el === document.activeElement)); i++) await press("Tab");
  await expect(list).toBeFocused();
  await expect(chooser.getByRole("option", { name: "Music" })).toBeVisible();
  await type("Mu");
  await press("Enter");
  await expect(chooser.getByRole("option", { name: "Review Song.mp3" })).toBeVisible();
  await page.waitForTimeout(900); // type-ahead starts a new name after a pause, as a person's does
  await type("Re");
  await expect(chooser.getByRole("option", { name: "Review Song.mp3" })).toHaveAttribute("aria-selected", "true");
  await press("Enter");
  await expect(chooser).toBeHidden();
  await expect(page.getByTestId("transcript").locator(".word")).toHaveCount(words.length, { timeout: 90_000 });
  await settled(page);
  expect(await visibleLines(page)).toBeGreaterThanOrEqual(8);
  await expectAccessible(page, "the editor with a song");
  expect(song).toContain("Review Song");

  // Every flagged word in turn; the playhead follows and each gets the next effect.
  const cursor = page.locator(".word.is-cursor");
  const flags = words.flatMap((w, i) => (w.word === "shit" ? [i] : []));
  const effects = ["1", "2", "3", "4", "5", "6"];
  const names = ["mute", "scratch", "reverse", "repeat", "beep", "white_noise"];
  for (const [n, index] of flags.entries()) {
    await press("k");
    await expect(cursor).toHaveAttribute("data-index", String(index));
    await expect.poll(async () => (await media(page)).t).toBeCloseTo(words[index].start, 1);
    await press(effects[n]);
    await expect(cursor).toHaveAttribute("data-effect", names[n]);
    await expect(cursor).toHaveAttribute("aria-pressed", "true");
  }
  // The sidebar, narrow in this window, counts them.
  await expect(page.getByTestId("sidebar")).toContainText(`${flagged} selected`);

  // A removal taken back with Ctrl+Z, made again with Ctrl+Shift+Z, and taken back once more.
  const sidebar = page.getByTestId("sidebar");
  await press("Delete");
  await expect(cursor).toHaveAttribute("aria-pressed", "false");
  await expect(sidebar).toContainText(`${flagged - 1} selected`);
  await press("Control+z");
  await expect(cursor).toHaveAttribute("aria-pressed", "true");
  await expect(cursor).toHaveAttribute("data-effect", names[flags.length - 1]);
  await press("Control+Shift+z");
  await expect(cursor).toHaveAttribute("aria-pressed", "false");
  await expect(page.getByRole("button", { name: "Redo" })).toBeDisabled();
  await press("Control+z");
  await expect(sidebar).toContainText(`${flagged} selected`);
  await expect(page.getByRole("button", { name: "Redo" })).toBeEnabled();

  // Back one, and hear it: Enter plays the word with its effect and two seconds either side,
  // rendered by the engine (preview.spec.ts listens to it); the song's own track stays paused.
  await press("j");
  await expect(cursor).toHaveAttribute("data-index", String(flags[4]));
  const preview = () =>
    page.evaluate(() => {
      const el = (window as unknown as { __tessaro: { preview: () => HTMLAudioElement } }).__tessaro.preview();
      return { src: el.src, t: el.currentTime, duration: el.duration };
    });
  await press("Enter");
  await expect.poll(async () => (await preview()).t, { timeout: 10_000 }).toBeGreaterThan(0.2);
  const heard = await preview();
  const w = words[flags[4]];
  expect(heard.duration).toBeGreaterThan(w.end - w.start + 2 - 0.05);
  expect(heard.duration).toBeLessThan(w.end - w.start + 4 + 0.05);
  expect((await media(page)).paused).toBe(true);

  // The shortcut sheet opens with ? and closes with Escape.
  await press("Shift+?");
  await expect(page.getByRole("dialog", { name: "Keyboard shortcuts" })).toBeVisible();
  await expectAccessible(page, "the shortcut sheet");
  await press("Escape");
  await expect(page.getByRole("dialog", { name: "Keyboard shortcuts" })).toBeHidden();

  // Export.
  await press("Control+e");
  const save = page.getByRole("dialog", { name: "Save Edited Audio" });
  await expect(save).toBeVisible();
  const name = save.getByRole("textbox", { name: "File name" });
  for (let i = 0; i < 10 && !(await name.evaluate((el) => el === document.activeElement)); i++) await press("Tab");
  await expect(name).toBeFocused();
  await press("Control+a");
  await type("Review Song clean.mp3");
  await press("Enter");
  const done = page.getByRole("dialog", { name: "Processing Complete!" });
  await expect(done).toBeVisible({ timeout: 120_000 });
  const seconds = (Date.now() - started) / 1000;
  // The result dialog names a file that is there: the output has been written.
  expect(existsSync((await done.getByTestId("complete-path").textContent())!)).toBe(true);
  const marks = await page.evaluate(() => (window as unknown as { __marks: Record<string, number> }).__marks);
  expect(Object.keys(marks).sort()).toEqual(["output", "review"]);
  const reviewed = ((marks.output - marks.review) / 1000).toFixed(1);
  const figures = `${presses} key presses, ${seconds.toFixed(1)} s; "AI review complete" to output written ${reviewed} s`;
  test.info().annotations.push({ type: "keyboard journey", description: figures });
  console.log(`keyboard journey: ${figures}`);
  await press("Escape");
  await expect(done).toBeHidden();
  await clearFaults(cloud);
});

for (const [label, count, gap, every, offset, seconds, want] of [
  ["6 flags", 70, 0.4, 12, 5, 29, 6],
  ["64 flags", 704, 0.5, 11, 5, 356, 64],
] as const)
  test(`the review layout with ${label}, at both window sizes`, async ({ context, page, editor, cloud }) => {
    const song = tone(editor.home, `Layout ${want}.mp3`, seconds, 330);
    const { flagged } = await scriptSong(cloud, count, gap, every, offset);
    expect(flagged).toBe(want);
    await page.goto(editor.url);
    if (await page.getByTestId("signin-screen").isVisible()) await signIn(context, page, editor);
    await expect(page.getByTestId("welcome-screen")).toBeVisible();
    await bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", [song]]);
    await expect(page.getByTestId("transcript").locator(".word")).toHaveCount(count, { timeout: 90_000 });
    await settled(page);
    await expect(page.getByTestId("sidebar-entry").first()).toBeVisible();
    for (const [w, h] of [
      [1280, 800],
      [1024, 768],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      expect(await visibleLines(page), `lines in view at ${w}x${h}`).toBeGreaterThanOrEqual(8);
    }
    // One line per sidebar row, and only those in view are built.
    const rowsBuilt = await page.getByTestId("sidebar-entry").count();
    expect(rowsBuilt).toBeLessThanOrEqual(want);
    if (want > 40) expect(rowsBuilt).toBeLessThan(want);
    await expect(page.getByRole("grid", { name: "Selected words and regions" })).toHaveAttribute("aria-rowcount", String(want));
    // A hovered word's twins look unlike flags.
    await page.getByTestId("transcript").locator(".word", { hasText: /^love$/ }).first().hover();
    await expect(page.locator(".word--twin").first()).toBeVisible();
    await capture(page, `review-${want}-flags`);
    if (want === 6) {
      // The undo button names its keys; the AI review's pre-selection is there to undo.
      await page.getByRole("button", { name: "Undo" }).hover();
      await expect(page.getByRole("tooltip")).toHaveText(/Undo \((Ctrl|⌘)\+?Z\)/);
      await capture(page, "review-undo-tooltip");
    }
    await page.mouse.move(0, 0);
    // My Sounds opens over the transcript without moving it.
    const top = async () => (await page.getByTestId("transcript").boundingBox())!.y;
    const before = await top();
    await page.getByRole("button", { name: "Expand My Sounds" }).click();
    await expect(page.getByText("Replacement sound", { exact: true })).toBeVisible();
    expect(await top()).toBe(before);
    await capture(page, `review-${want}-flags-sounds`);
    await page.keyboard.press("Escape");
    await expect(page.getByRole("button", { name: "Expand My Sounds" })).toBeFocused();
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "New file…" }).click();
    await expect(page.getByTestId("welcome-screen")).toBeVisible();
    await clearFaults(cloud);
  });

