// The batch screen against the real editor, the real batch tool (installed from the local
// service's release server through the status card) and the real local service: a run with a
// duplicate and a song too long for the plan, a retry once the plan allows it, playing an
// output and reading its detections; then a run watched from away, updated while the screen is
// closed, and aborted with nothing of the tool left behind.
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from "node:fs";
import path from "node:path";
import type { Page } from "@playwright/test";
import { capture, expect, test } from "./editor";
import { clearFaults, control, fault, signIn, tone } from "./songs";

test.describe.configure({ mode: "serial", timeout: 240_000 });
test.use({ peers: "batch" });

const SUNG = "we smoke weed tonight oh shit";
// The transcript every scripted job answers: two words the word list flags.
const scripted = (count: number) => ({
  endpoint: "job",
  kind: "result",
  count,
  resultText: SUNG,
  words: SUNG.split(" ").map((w, i) => ({ word: w, start: 0.4 + i * 0.5, end: 0.8 + i * 0.5, confidence: 0.9 })),
});

// Records every text the matching elements show, as the page changes, so that passing states
// (a stage that lasts a moment) can be checked afterwards.
async function watch(page: Page, key: string, selector: string, attribute?: string): Promise<void> {
  await page.evaluate(
    ([k, sel, attr]) => {
      const w = window as unknown as { __seen?: Record<string, string[]> };
      const seen = ((w.__seen ??= {})[k] = [] as string[]);
      const take = () =>
        document.querySelectorAll(sel).forEach((el) => {
          const v = attr ? el.getAttribute(attr) : el.textContent;
          if (v && !seen.includes(v)) seen.push(v);
        });
      take();
      new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    },
    [key, selector, attribute ?? ""] as const,
  );
}
const seen = (page: Page, key: string) => page.evaluate((k) => (window as unknown as { __seen: Record<string, string[]> }).__seen[k], key);

async function addFiles(page: Page, folder: string, names: string[]): Promise<void> {
  await page.getByRole("button", { name: /Click to add audio files/ }).click();
  const chooser = page.getByRole("dialog", { name: "Select Audio Files for Batch Processing" });
  await expect(chooser).toBeVisible();
  const where = chooser.getByRole("textbox", { name: "Folder" });
  // The home folder's listing first, so that it cannot replace the folder typed next.
  await expect(chooser.getByRole("option", { name: "Music" })).toBeVisible();
  await where.fill(folder);
  await where.press("Enter");
  // Ctrl+click (⌘ on macOS) adds each file to the choice, as in a file manager.
  for (const name of names) await chooser.getByRole("option", { name, exact: true }).click({ modifiers: ["ControlOrMeta"] });
  await chooser.getByRole("button", { name: `Open (${names.length})` }).click();
  await expect(chooser).toBeHidden();
}

const row = (page: Page, name: string) => page.getByTestId("batch-row").filter({ hasText: name });
const rowNames = (page: Page) => page.getByTestId("batch-row").locator(".batch-row__name").allTextContents();

// Processes running the installed tool (the job's process group goes with it).
// At both window sizes each option can be brought into view with nothing over it, and the start
// bar stays in view below the options, not over them.
async function expectOptionsUncovered(page: Page): Promise<void> {
  const original = page.viewportSize();
  for (const [w, h] of [
    [1280, 800],
    [1024, 768],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    for (const name of ["Dry run", "Delete source after processing"]) {
      const option = page.getByRole("switch", { name });
      await option.scrollIntoViewIfNeeded();
      const hit = await option.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return at !== null && (el === at || el.contains(at));
      });
      expect(hit, `"${name}" uncovered at ${w}x${h}`).toBe(true);
    }
    const [fields, bar] = await Promise.all([".batch-options__fields", ".batch-start"].map((s) => page.locator(s).evaluate((el) => el.getBoundingClientRect().toJSON())));
    expect(fields.bottom, `the options end above the start bar at ${w}x${h}`).toBeLessThanOrEqual(bar.top + 1);
    expect(bar.bottom, `the start bar in the window at ${w}x${h}`).toBeLessThanOrEqual(h);
  }
  if (original) await page.setViewportSize(original);
}

function toolProcesses(tool: string): number[] {
  const pids: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`).startsWith(tool)) pids.push(Number(entry));
      else if (readFileSync(`/proc/${entry}/cmdline`, "utf8").includes(tool)) pids.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

test("the batch tool is installed from the status card on the batch screen, and Settings shows its version", async ({ context, page, editor }) => {
  await signIn(context, page, editor);
  await page.getByRole("button", { name: "Batch process multiple files" }).click();
  const screen = page.getByTestId("batch-screen");
  await expect(screen).toBeVisible();
  const card = screen.getByTestId("cli-card");
  await expect(card.getByText("Not installed")).toBeVisible();
  await expect(screen.getByRole("button", { name: "Start Batch" })).toBeDisabled();
  await capture(page, "batch-cli-missing");
  await expectOptionsUncovered(page);

  await watch(page, "install", "[data-testid=cli-install-status]");
  await card.getByRole("button", { name: "Install Tessaro CLI" }).click();
  // Installed: the card leaves the batch screen.
  await expect(card).toBeHidden({ timeout: 60_000 });
  const statuses = await seen(page, "install");
  expect(statuses[0]).toBe("Starting...");
  expect(statuses.length).toBeGreaterThan(1);
  const tool = path.join(editor.home, ".local/share/tessaro/bin/tessaro");
  expect(existsSync(tool)).toBe(true);

  // Settings asks afresh and shows the version; reinstalling goes through the same steps.
  await page.getByRole("button", { name: "Back to main screen" }).click();
  await page.getByRole("button", { name: "Settings" }).click();
  const settings = page.getByRole("dialog").getByTestId("cli-card");
  await expect(settings.getByText("Installed", { exact: true })).toBeVisible();
  await expect(settings.getByTestId("cli-version")).toHaveText(/^cli-v1\.2\.31\b/);
  await watch(page, "reinstall", "[data-testid=cli-install-status]");
  await settings.getByRole("button", { name: "Reinstall / Update" }).click();
  await expect(settings.getByRole("button", { name: "Reinstall / Update" })).toBeVisible({ timeout: 60_000 });
  expect(await seen(page, "reinstall")).toContain("Starting...");
  await expect(settings.getByTestId("cli-version")).toHaveText(/^cli-v1\.2\.31\b/);
  await expect(settings.getByTestId("cli-install-error")).toHaveCount(0);
  await capture(page, "settings-cli-installed");
  await page.keyboard.press("Escape");
});

test("a run with a duplicate and a song too long for the plan, retried once the plan allows it; an output played and its detections read", async ({ context, page, editor, cloud }) => {
  const music = path.join(editor.home, "Music");
  tone(editor.home, "Alpha Song.mp3", 4, 330);
  tone(editor.home, "Beta Song.mp3", 4, 440);
  tone(editor.home, "Long Song.mp3", 70, 220);
  await control(cloud, "/control/plan", { maxSongMinutes: 1 });
  await fault(cloud, scripted(3));
  await signIn(context, page, editor);
  await page.getByRole("button", { name: "Batch process multiple files" }).click();
  await expect(page.getByTestId("batch-screen")).toBeVisible();
  await expect(page.getByTestId("cli-card")).toHaveCount(0);

  await addFiles(page, music, ["Beta Song.mp3", "Long Song.mp3", "Alpha Song.mp3"]);
  await addFiles(page, music, ["Beta Song.mp3"]);
  await expect(page.getByTestId("batch-files").getByRole("listitem")).toHaveCount(4);
  await expect(page.getByTestId("batch-file-count")).toHaveText("4 files");
  await expect(page.getByText("Concurrency: 2 (max 3)")).toBeVisible();
  // Instrumental is offered on this plan; mute keeps the run to the words.
  await expect(page.getByTestId("effect-help")).toHaveText(/^Keeps the music under each edit\./);
  await expectOptionsUncovered(page);
  await capture(page, "batch-files-added");
  await page.getByRole("combobox", { name: "Effect" }).click();
  await page.getByRole("option", { name: "Mute", exact: true }).click();
  await expect(page.getByTestId("effect-help")).toHaveCount(0);

  await watch(page, "stages", "[data-testid=row-stage]");
  await watch(page, "states", "[data-testid=batch-row]", "data-status");
  await page.getByRole("button", { name: "Start Batch" }).click();
  await expect(page.getByRole("button", { name: "Abort Batch" })).toBeVisible();
  await expect(page.getByTestId("batch-elapsed")).toBeVisible();
  await expect(page.getByTestId("batch-row")).toHaveCount(3);
  expect(await rowNames(page)).toEqual(["Alpha Song.mp3", "Beta Song.mp3", "Long Song.mp3"]);
  await capture(page, "batch-running");

  await expect(page.getByRole("button", { name: "Start Batch" })).toBeVisible({ timeout: 120_000 });
  await expect(page.getByTestId("batch-cli-version")).toHaveText("CLI v1.2.31");
  for (const name of ["Alpha Song.mp3", "Beta Song.mp3"]) await expect(row(page, name)).toHaveAttribute("data-status", "done");
  const long = row(page, "Long Song.mp3");
  await expect(long).toHaveAttribute("data-status", "error");
  await expect(long.getByTestId("row-error")).toHaveText(/Too long: 1:10 is over your plan's 1-minute song limit\./);
  await expect(page.getByTestId("batch-summary")).toContainText("2 succeeded");
  await expect(page.getByTestId("batch-summary")).toContainText("1 failed");
  await expect(page.getByTestId("batch-summary")).toContainText("Exit: 1");
  expect(await seen(page, "stages")).toContain("transcribing");
  expect(await seen(page, "states")).toEqual(expect.arrayContaining(["pending", "processing", "done", "error"]));
  for (const name of ["Alpha Song", "Beta Song"]) expect(existsSync(path.join(music, `${name} (clean).mp3`))).toBe(true);
  await capture(page, "batch-finished-with-failure");

  // The plan now takes the song; only its row runs again.
  await control(cloud, "/control/plan", { maxSongMinutes: 10 });
  await long.getByRole("button", { name: "Retry" }).click();
  await expect(page.getByTestId("batch-retrying")).toHaveText("Retrying 1 failed file…");
  await expect(long).toHaveAttribute("data-status", "done", { timeout: 120_000 });
  await expect(page.getByRole("button", { name: "Start Batch" })).toBeVisible();
  await expect(page.getByTestId("batch-summary")).toContainText("1 succeeded");
  await expect(page.getByTestId("batch-summary")).toContainText("Exit: 0");
  await expect(page.getByTestId("batch-summary")).not.toContainText("failed");
  for (const name of ["Alpha Song.mp3", "Beta Song.mp3"]) await expect(row(page, name)).toHaveAttribute("data-status", "done");
  expect(existsSync(path.join(music, "Long Song (clean).mp3"))).toBe(true);
  await expect(page.getByRole("button", { name: /Retry All Failed/ })).toHaveCount(0);

  // Its output plays in the row, with a seek bar, and pauses again.
  const alpha = row(page, "Alpha Song.mp3");
  await expect(alpha.getByTestId("row-muted")).toHaveText(/^[1-9]\d* muted$/);
  await alpha.getByRole("button", { name: "Play Alpha Song (clean).mp3" }).click();
  await expect(alpha.getByRole("button", { name: "Pause Alpha Song (clean).mp3" })).toBeVisible();
  const seek = alpha.getByRole("slider", { name: "Seek in Alpha Song.mp3" });
  await expect.poll(async () => Number(await seek.getAttribute("aria-valuenow")), { timeout: 10_000 }).toBeGreaterThan(0.5);
  await alpha.getByRole("button", { name: "Pause Alpha Song (clean).mp3" }).click();
  await expect(alpha.getByRole("button", { name: "Play Alpha Song (clean).mp3" })).toBeVisible();

  // The detections, by keyboard.
  const toggle = alpha.getByRole("button", { name: "Click to view detections" });
  await toggle.focus();
  await page.keyboard.press("Enter");
  await expect(alpha.getByText(/^\d+ detected occurrences:$/)).toBeVisible();
  const found = await alpha.locator(".detections__list li").allTextContents();
  expect(found).toEqual(expect.arrayContaining([expect.stringMatching(/^weed 1\.40s–1\.80s/), expect.stringMatching(/^shit 2\.90s–3\.30s/)]));
  await capture(page, "batch-retried-detections");
});

test("a run goes on while the screen is closed, and an abort ends the tool and finalises the rows", async ({ context, page, editor, cloud }) => {
  const music = path.join(editor.home, "Music", "Abort");
  mkdirSync(music, { recursive: true });
  await clearFaults(cloud);
  for (const [name, hz] of [
    ["A quick.mp3", 300],
    ["B slow.mp3", 350],
    ["C stalled.mp3", 400],
  ] as const)
    tone(editor.home, path.join("Abort", name), 3, hz);
  // One file at a time: the first answers at once, the second after a while, the third never.
  await fault(cloud, { ...scripted(1) });
  await fault(cloud, { endpoint: "job", kind: "slow", seconds: 8 });
  await fault(cloud, { endpoint: "job", kind: "stall" });
  await signIn(context, page, editor);
  await page.getByRole("button", { name: "Batch process multiple files" }).click();
  await addFiles(page, music, ["A quick.mp3", "B slow.mp3", "C stalled.mp3"]);
  const slider = page.getByRole("slider", { name: "Concurrency" });
  await slider.focus();
  await page.keyboard.press("ArrowLeft");
  await expect(page.getByText("Concurrency: 1 (max 3)")).toBeVisible();
  await page.getByRole("combobox", { name: "Effect" }).click();
  await page.getByRole("option", { name: "Beep", exact: true }).click();
  await page.getByRole("button", { name: "Start Batch" }).click();
  await expect(page.getByRole("button", { name: "Abort Batch" })).toBeVisible();

  // Away from the screen the run goes on: the first file is written meanwhile.
  await page.getByRole("button", { name: "Back to main screen" }).click();
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
  await expect.poll(() => existsSync(path.join(music, "A quick (clean).mp3")), { timeout: 60_000 }).toBe(true);
  await page.waitForTimeout(500);
  await page.getByRole("button", { name: "Batch process multiple files" }).click();
  await expect(row(page, "A quick.mp3")).toHaveAttribute("data-status", "done");
  await expect(row(page, "B slow.mp3")).toHaveAttribute("data-status", "processing");
  await expect(page.getByRole("button", { name: "Abort Batch" })).toBeVisible();
  // The options the run started with stay on show, and the screen keeps following it.
  await expect(page.getByText("Concurrency: 1 (max 3)")).toBeVisible();
  await expect(row(page, "B slow.mp3")).toHaveAttribute("data-status", "done", { timeout: 60_000 });
  await expect(row(page, "C stalled.mp3")).toHaveAttribute("data-status", "processing", { timeout: 30_000 });
  await expect(row(page, "C stalled.mp3").getByTestId("row-stage")).toHaveText(/transcribing|queued/);
  const tool = path.join(editor.home, ".local/share/tessaro/bin/tessaro");
  expect(toolProcesses(tool).length).toBeGreaterThan(0);
  await capture(page, "batch-reopened-running");

  await page.getByRole("button", { name: "Abort Batch" }).click();
  await expect(page.getByRole("button", { name: "Start Batch" })).toBeVisible();
  const stalled = row(page, "C stalled.mp3");
  await expect(stalled).toHaveAttribute("data-status", "error");
  await expect(stalled.getByTestId("row-error")).toHaveText("Stopped before finishing");
  for (const name of ["A quick.mp3", "B slow.mp3"]) await expect(row(page, name)).toHaveAttribute("data-status", "done");
  await expect(page.getByTestId("batch-elapsed")).toHaveCount(0);
  await expect.poll(() => toolProcesses(tool), { timeout: 15_000 }).toEqual([]);
  await expect(page.getByRole("button", { name: "Retry All Failed (1)" })).toBeEnabled();
  await capture(page, "batch-aborted");
});

test("an abort keeps the files never started as not run; Retry All Failed runs them, and deleting sources asks first", async ({ context, page, editor, cloud }) => {
  const music = path.join(editor.home, "Music", "Four");
  mkdirSync(music, { recursive: true });
  await clearFaults(cloud);
  const names = ["Autumn Leaves.mp3", "Bright Morning.mp3", "Clear Sky.mp3", "Summer Rain.mp3"];
  names.forEach((name, i) => tone(editor.home, path.join("Four", name), 3, 300 + 40 * i));
  // The first file's job never answers, so it is the one running when the run is aborted.
  await fault(cloud, { endpoint: "job", kind: "stall" });
  await signIn(context, page, editor);
  await page.getByRole("button", { name: "Batch process multiple files" }).click();
  await addFiles(page, music, names);
  const slider = page.getByRole("slider", { name: "Concurrency" });
  await slider.focus();
  await page.keyboard.press("ArrowLeft");
  await expect(page.getByText("Concurrency: 1 (max 3)")).toBeVisible();
  await page.getByRole("combobox", { name: "Effect" }).click();
  await page.getByRole("option", { name: "Mute", exact: true }).click();
  await page.getByRole("button", { name: "Start Batch" }).click();
  await expect(row(page, "Autumn Leaves.mp3")).toHaveAttribute("data-status", "processing", { timeout: 30_000 });
  for (const name of names.slice(1)) await expect(row(page, name)).toHaveAttribute("data-status", "pending");

  await page.getByRole("button", { name: "Abort Batch" }).click();
  await expect(page.getByRole("button", { name: "Start Batch" })).toBeVisible();
  expect(await rowNames(page)).toEqual(names);
  await expect(row(page, "Autumn Leaves.mp3").getByTestId("row-error")).toHaveText("Stopped before finishing");
  for (const name of names.slice(1)) {
    await expect(row(page, name)).toHaveAttribute("data-status", "error");
    await expect(row(page, name).getByTestId("row-error")).toHaveText("Not run");
  }
  await expect(page.getByTestId("batch-summary")).not.toContainText("Exit: -1");
  await capture(page, "batch-aborted-not-run");

  // Deleting the sources asks before anything runs; Cancel leaves every file where it was.
  await clearFaults(cloud);
  await fault(cloud, scripted(4));
  await page.getByRole("switch", { name: "Delete source after processing" }).click();
  await page.getByRole("button", { name: "Retry All Failed (4)" }).click();
  const ask = page.getByRole("dialog", { name: "Delete the source files?" });
  await expect(ask).toBeVisible();
  await expect(ask).toContainText("4 files");
  await capture(page, "batch-delete-sources-ask");
  await ask.getByRole("button", { name: "Cancel" }).click();
  await expect(ask).toBeHidden();
  await page.waitForTimeout(1000);
  await expect(page.getByRole("button", { name: "Start Batch" })).toBeVisible();
  for (const name of names) {
    expect(existsSync(path.join(music, name))).toBe(true);
    await expect(row(page, name)).toHaveAttribute("data-status", "error");
  }

  // Agreed: every failed or never-run file runs, and each source goes once its copy is saved.
  await page.getByRole("button", { name: "Retry All Failed (4)" }).click();
  await ask.getByRole("button", { name: "Delete sources and start" }).click();
  await expect(page.getByTestId("batch-retrying")).toHaveText("Retrying 4 failed files…");
  await expect(page.getByRole("button", { name: "Start Batch" })).toBeVisible({ timeout: 120_000 });
  for (const name of names) {
    await expect(row(page, name)).toHaveAttribute("data-status", "done");
    await expect(row(page, name).getByTestId("row-stage")).toHaveCount(0);
    const stem = name.replace(/\.mp3$/, "");
    expect(existsSync(path.join(music, `${stem} (clean).mp3`))).toBe(true);
    await expect.poll(() => existsSync(path.join(music, name)), { timeout: 10_000 }).toBe(false);
  }
  await expect(page.getByTestId("batch-summary")).toContainText("4 succeeded");
  await expect(page.getByTestId("batch-summary")).toContainText("Exit: 0");
});
