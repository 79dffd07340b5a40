// The editor screen in browser mode against the real editor and the real local service: a song
// opened by the dialog and by a drop, its transcription, flags, AI review, listening and the
// waveform, and the refusals on the way.
import type { Page } from "@playwright/test";
import { methodId } from "../src/bridge/fnv";
import { capture, expect, test, type Editor } from "./editor";
import { LYRICS, bridgeCall, clearFaults, fault, lyricSong, oversized, signIn, tone } from "./songs";

test.describe.configure({ mode: "serial", timeout: 180_000 });
test.use({ peers: "editor-screen" });

const drop = (page: Page, paths: string[]) => bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", paths]);

async function openByDialog(page: Page, editor: Editor, name: string) {
  await page.getByTestId("drop-target").click();
  const chooser = page.getByRole("dialog", { name: "Select Audio File" });
  await expect(chooser).toBeVisible();
  const folder = chooser.getByRole("textbox", { name: "Folder" });
  await folder.fill(`${editor.home}/Music`);
  await folder.press("Enter");
  await chooser.getByRole("option", { name }).click();
  await chooser.getByRole("button", { name: "Open", exact: true }).click();
  await expect(chooser).toBeHidden();
}

async function newFile(page: Page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "New file…" }).click();
}

const word = (page: Page, text: string) => page.getByTestId("transcript").getByRole("button", { name: new RegExp(`^${text}\\b`) });
const banner = (page: Page) => page.getByTestId("ai-banner");

async function reviewSettled(page: Page) {
  await expect(banner(page)).not.toHaveAttribute("data-status", "analyzing", { timeout: 60_000 });
}

// The player's element, heard from the page: every position it reports until it pauses.
async function positionsWhile(page: Page, act: () => Promise<void>): Promise<number[]> {
  await page.evaluate(() => {
    const w = window as unknown as { __seen: number[]; __tessaro: { player: () => { media: HTMLAudioElement } } };
    w.__seen = [];
    const m = w.__tessaro.player().media;
    const note = () => w.__seen.push(m.currentTime);
    m.addEventListener("timeupdate", note);
    m.addEventListener("pause", note);
  });
  await act();
  return page.evaluate(() => (window as unknown as { __seen: number[] }).__seen);
}

test("a song with known lyrics, opened by the dialog: status, lines, flags, AI findings, listening and seeking", async ({ context, page, editor, cloud }) => {
  await lyricSong(cloud, editor.home);
  await signIn(context, page, editor);
  // Every loading message the page shows, in order; the job waits a moment for capacity.
  await page.evaluate(() => {
    const seen: string[] = ((window as unknown as { __loading: string[] }).__loading = []);
    const read = () => {
      for (const sel of ["[data-testid=welcome-loading]", "[data-testid=wave-strip] span:not(.muted)"]) {
        const t = document.querySelector(sel)?.textContent;
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      }
    };
    new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await fault(cloud, { endpoint: "job", kind: "queued", seconds: 3 });
  await openByDialog(page, editor, "Lyric Song.mp3");
  await expect(page.getByTestId("editor")).toBeVisible();
  await expect(page.getByTestId("wave-strip")).toContainText("You can keep reviewing the waveform while this runs.");
  await capture(page, "editor-transcribing");
  await expect(page.getByTestId("header-file")).toHaveText(/Lyric Song\.mp3/);
  await expect(page.getByTestId("transcript").getByRole("button", { name: /^Play line$/ }).first()).toBeVisible({ timeout: 90_000 });
  await reviewSettled(page);
  const loading = await page.evaluate(() => (window as unknown as { __loading: string[] }).__loading);
  for (const text of [
    "Giving it a quick check...",
    "Listening for timing...",
    "Waiting for Tessaro transcription capacity…",
    "Transcribing with Tessaro…",
  ])
    expect(loading).toContain(text);
  await expect(page.getByTestId("status-message")).toHaveText("AI review complete. Review the selected words before processing.");

  // The known lyrics, in lines of at most 12 s (the service sends words without punctuation).
  const lines = page.locator("[data-line]");
  const texts = await lines.evaluateAll((ls) => ls.map((l) => [...l.querySelectorAll(".word")].map((w) => w.textContent).join(" ")));
  expect(texts.join(" ")).toBe(LYRICS.replace(/[.,]/g, ""));
  expect(texts.length).toBe(2);
  await expect(lines.first().locator(".line__time")).toHaveText(/^0:0\d - 0:1\d$/);

  // The review found the list's words, pre-selected them and says so.
  await expect(banner(page)).toHaveAttribute("data-status", "completed");
  await expect(banner(page)).toContainText(/AI review complete\. \d+ words flagged and ready for review\./);
  for (const w of ["drink", "beer", "weed", "shit"]) await expect(word(page, w)).toHaveAttribute("aria-pressed", "true");
  await expect(word(page, "mary")).toHaveAttribute("aria-pressed", "true");
  await expect(word(page, "jane")).toHaveAttribute("aria-pressed", "true");
  await expect(word(page, "cold")).toHaveAttribute("aria-pressed", "false");
  await expect(word(page, "beer")).toHaveAttribute("title", /^AI: /);
  const entries = page.getByTestId("sidebar-entry");
  await expect(entries).toHaveCount(6);
  await expect(entries.first()).toContainText("AI: ");
  await capture(page, "editor-transcript");

  // A click on a selected word takes it out; another puts it back.
  await word(page, "cold").click();
  await expect(word(page, "cold")).toHaveAttribute("aria-pressed", "true");
  await word(page, "cold").click();
  await expect(word(page, "cold")).toHaveAttribute("aria-pressed", "false");
  await word(page, "cold").focus();
  await page.keyboard.press("Enter");
  await expect(word(page, "cold")).toHaveAttribute("aria-pressed", "true");

  // "Play word with its effect" plays the engine's render of the word with two seconds either
  // side (preview.spec.ts listens to it), not the song's own track.
  await expect(page.getByTestId("waveform").locator("div").first()).toBeVisible();
  await entries.first().getByRole("button", { name: "Play word with its effect" }).click();
  const preview = () =>
    page.evaluate(() => {
      const el = (window as unknown as { __tessaro: { preview: () => HTMLAudioElement } }).__tessaro.preview();
      return { src: el.src, time: el.currentTime, duration: el.duration };
    });
  await expect.poll(async () => (await preview()).time, { timeout: 10_000 }).toBeGreaterThan(0.2);
  const heard = await preview();
  expect(heard.src).toMatch(/\/bridge\/media\//);
  expect(heard.duration).toBeGreaterThan(2);
  expect(heard.duration).toBeLessThanOrEqual(4 + 2 + 0.1); // the word and two seconds either side
  expect(await page.evaluate(() => (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media.paused)).toBe(true);

  // Pressing the waveform seeks the player to that fraction of the song.
  const wave = page.getByTestId("waveform");
  const box = (await wave.boundingBox())!;
  await page.mouse.click(box.x + box.width * 0.5, box.y + 40);
  const at = await page.evaluate(() => {
    const m = (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media;
    return [m.currentTime, m.duration];
  });
  expect(at[0]).toBeGreaterThan(at[1] * 0.4);
  expect(at[0]).toBeLessThan(at[1] * 0.6);
  await expect(page.getByTestId("seek-bar").getByRole("slider")).toHaveAttribute("aria-valuenow", String(Math.round(at[0])));
});

test("drops: unsupported and over-limit files are refused; a dropped song opens; skip, a failed review and the alcohol switch", async ({ context, page, editor, cloud }) => {
  const huge = oversized(editor.home);
  const long = tone(editor.home, "Long Song.mp3", 361, 330);
  await signIn(context, page, editor);

  await drop(page, [`${editor.home}/Music/cover.flac`]);
  await expect(page.getByTestId("error-banner")).toHaveText(/That file type isn't supported\. Drop an MP3, WAV or Opus file\./);
  await drop(page, [huge]);
  await expect(page.getByTestId("error-banner")).toContainText(
    "File size (16.00 MB) exceeds maximum allowed size of 15 MB. Please select a smaller file or compress your audio.",
  );
  await drop(page, [long]);
  await expect(page.getByTestId("error-banner")).toContainText(
    "Audio duration (6:01) exceeds maximum allowed duration of 6 minutes. Please select a shorter audio file.",
    { timeout: 30_000 },
  );
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
  await capture(page, "welcome-refused");

  // A slow review, skipped while it runs: the database's flags stay, nothing is pre-selected.
  // The first journey's edits of this song are kept and would open restored: this one starts afresh.
  await bridgeCall(page, "main.App.ForgetAllKeptReviews" as unknown as number, []);
  await fault(cloud, { endpoint: "review", kind: "delay", delayMs: 15_000 });
  await drop(page, [`${editor.home}/Music/Lyric Song.mp3`]);
  await expect(banner(page)).toHaveAttribute("data-status", "analyzing", { timeout: 90_000 });
  await expect(page.getByTestId("transcript-veil")).toContainText("Transcript editing is paused");
  await capture(page, "editor-analyzing");
  await word(page, "cold").click({ force: true });
  await expect(word(page, "cold")).toHaveAttribute("aria-pressed", "false");
  await banner(page).getByRole("button", { name: "Skip AI review" }).click();
  await expect(page.getByTestId("status-message")).toHaveText(
    "AI review skipped. Standard database detections remain available; only AI’s extra context-aware review was skipped.",
  );
  await expect(banner(page)).toHaveText(/AI review is on for this transcript\./);
  await expect(word(page, "beer")).toHaveClass(/word--flagged/);
  await expect(word(page, "shit")).toHaveClass(/word--flagged/);
  await expect(word(page, "beer")).toHaveAttribute("aria-pressed", "false");
  await clearFaults(cloud);

  // A review that answers a range past the transcript fails whole (the backend refuses it);
  // the flags stay.
  await fault(cloud, { endpoint: "review", kind: "invalidRanges" });
  await banner(page).getByRole("button", { name: "Run AI review" }).click();
  await expect(banner(page)).toHaveAttribute("data-status", "failed", { timeout: 30_000 });
  await expect(banner(page)).toContainText(
    "AI review failed. AI review is unavailable right now. Try again later Existing selections were kept. Database suggestions remain available below.",
  );
  await expect(word(page, "weed")).toHaveClass(/word--flagged/);
  await capture(page, "editor-review-failed");

  // Retry succeeds; then alcohol references stop being flagged when the box is cleared.
  await banner(page).getByRole("button", { name: "Retry" }).click();
  await expect(banner(page)).toHaveAttribute("data-status", "completed", { timeout: 30_000 });
  await expect(word(page, "beer")).toHaveAttribute("aria-pressed", "true");
  const alcohol = page.getByRole("checkbox", { name: "Flag alcohol references" });
  await expect(alcohol).toBeChecked();
  await alcohol.click();
  await expect(alcohol).not.toBeChecked();
  await reviewSettled(page);
  await expect(banner(page)).toHaveAttribute("data-status", "completed");
  for (const w of ["drink", "beer"]) {
    await expect(word(page, w)).toHaveAttribute("aria-pressed", "false");
    await expect(word(page, w)).toHaveClass(/word--plain/);
  }
  await expect(word(page, "weed")).toHaveAttribute("aria-pressed", "true");
  await alcohol.click();
  await reviewSettled(page);
  await expect(word(page, "beer")).toHaveAttribute("aria-pressed", "true");

  // Back to the welcome screen: the song heads the recent list, until it is removed.
  await newFile(page);
  const recent = page.getByRole("region", { name: "Recent" });
  await expect(recent.getByRole("listitem")).toHaveCount(1);
  await expect(recent.getByRole("listitem")).toContainText(/Lyric Song\.mp3.*\/Music.*Just now/);
  await capture(page, "welcome-recent");
  await recent.getByRole("button", { name: "Remove from recent" }).click();
  await expect(recent).toBeHidden();
});

test("refusals of the service: a song too long and the day's songs used up, with the upgrade button", async ({ context, page, editor, cloud }) => {
  const song = tone(editor.home, "Refused Song.mp3", 4, 392);
  // A free plan's account record, so that refusals offer the upgrade.
  const subscription = { tier: "free", status: "active", creditsRemaining: 300, creditsTotal: 600, dailySongsLimit: 3, dailySongsUsed: 3, maxSongMinutes: 10 };
  await fault(cloud, { endpoint: "billing-me", status: 200, count: 20, body: { subscription, plan: { code: "free", name: "Free" } } });
  await signIn(context, page, editor);
  await expect(page.getByTestId("plan-badge")).toHaveText("Free");

  const tooLong = "Too long: 8:06 is over your plan's 8-minute song limit. DJ mixes and podcasts are a planned feature.";
  await fault(cloud, { endpoint: "prepare", status: 422, body: { error: "song_too_long", code: "SONG_TOO_LONG", message: tooLong } });
  await drop(page, [song]);
  await expect(page.getByTestId("error-banner")).toContainText(tooLong, { timeout: 60_000 });
  await expect(page.getByRole("button", { name: "Retry Transcription" })).toBeVisible();
  await expect(page.getByTestId("transcript-empty")).toHaveText("Transcription failed. Use Retry Transcription below to try again.");

  await fault(cloud, {
    endpoint: "prepare",
    status: 402,
    body: { error: "daily_song_limit", code: "DAILY_SONG_LIMIT", message: "You have used all 3 songs for today." },
  });
  await page.getByRole("button", { name: "Retry Transcription" }).click();
  const error = page.getByTestId("error-banner");
  await expect(error).toContainText("You have used all 3 songs for today. Upgrade for more songs.", { timeout: 60_000 });
  await expect(error.getByRole("button", { name: "Upgrade for more songs" })).toBeVisible();
  await capture(page, "editor-refused");
  await clearFaults(cloud);
});

test("a long file plays and seeks from its address; a 1 500-word transcript stays responsive", async ({ context, page, editor, cloud }) => {
  const long = tone(editor.home, "Long Song.mp3", 361, 330);
  await signIn(context, page, editor);
  // Seeking near the end of a 6-minute file: the element moves there and plays on.
  const reached = await page.evaluate(async ([id, path]) => {
    const t = (window as unknown as { __tessaro: { call: (m: number, a: unknown[]) => Promise<string> } }).__tessaro;
    const a = new Audio(await t.call(id, [path]));
    a.muted = true;
    await new Promise((r) => a.addEventListener("canplay", r, { once: true }));
    a.currentTime = 340;
    await new Promise((r) => a.addEventListener("seeked", r, { once: true }));
    await a.play();
    await new Promise((r) => setTimeout(r, 400));
    a.pause();
    return [a.currentTime, a.duration];
  }, [methodId("GetAudioURL"), long] as const);
  expect(reached[0]).toBeGreaterThan(340);
  expect(reached[1]).toBeGreaterThan(360);

  const vocabulary = ["love", "night", "city", "dance", "fire", "shit", "dream", "road", "heart", "light"];
  const words = Array.from({ length: 1500 }, (_, i) => ({
    word: `${vocabulary[i % vocabulary.length]}${i % 37 === 36 ? "." : ""}`,
    start: i * 0.2,
    end: i * 0.2 + 0.15,
    confidence: 0.9,
  }));
  await fault(cloud, { endpoint: "job", kind: "result", resultText: words.map((w) => w.word).join(" "), words });
  await fault(cloud, { endpoint: "review", kind: "delay", delayMs: 1 });
  const song = tone(editor.home, "Many Words.mp3", 5, 587);
  await drop(page, [song]);
  await reviewSettled(page);
  await expect(page.getByTestId("transcript").locator(".word")).toHaveCount(1500, { timeout: 60_000 });
  await capture(page, "editor-1500-words");
  await page.waitForTimeout(500); // the waveform redraws after the window sizes of the capture
  // From the click to the pressed state of the clicked word in the page (its DOM commit), and
  // to the next frame after it (what the user sees). A plain click selects every word with that
  // text: 150 of them here.
  const times: number[][] = [];
  for (const index of [702, 1402, 702, 33]) {
    times.push(
      await page.evaluate(async (i) => {
        const b = document.querySelector<HTMLButtonElement>(`.word[data-index="${i}"]`)!;
        const want = b.getAttribute("aria-pressed") === "true" ? "false" : "true";
        const t0 = performance.now();
        const committed = new Promise<number>((resolve) => {
          const mo = new MutationObserver(() => {
            if (b.getAttribute("aria-pressed") !== want) return;
            mo.disconnect();
            resolve(performance.now() - t0);
          });
          mo.observe(b, { attributes: true });
        });
        b.click();
        const commit = await committed;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return [commit, performance.now() - t0];
      }, index),
    );
  }
  console.log(`click to highlighted word (commit / next frame), 1500 words: ${times.map(([a, b]) => `${a.toFixed(1)} / ${b.toFixed(1)} ms`).join(", ")}`);
  await clearFaults(cloud);
});

test("a song opens again from the recent list; a song the backend cannot read peaks from still plays", async ({ context, page, editor, cloud }) => {
  // The backend's peaks can be made to fail, as they do for audio the browser plays but the
  // backend's decoder refuses.
  let refusePeaks = false;
  await page.route("**/bridge/call", async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}") as { method?: unknown };
    if (refusePeaks && body.method === methodId("GetWaveformPeaks"))
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ error: "cannot decode this audio" }) });
    else await route.continue();
  });
  const sung = "never gonna stop the music tonight";
  const words = sung.split(" ").map((w, i) => ({ word: w, start: 0.3 + i * 0.5, end: 0.7 + i * 0.5, confidence: 0.9 }));
  await fault(cloud, { endpoint: "job", kind: "result", resultText: sung, words, count: 3 });
  const first = tone(editor.home, "Recent Song.mp3", 4, 440);
  await signIn(context, page, editor);
  await drop(page, [first]);
  await expect(word(page, "music")).toBeVisible({ timeout: 60_000 });
  await reviewSettled(page);
  await newFile(page);

  // The recent list opens the song as the dialog would, checks included; its transcript is
  // kept, so it comes back without a new transcription.
  const recent = page.getByRole("region", { name: "Recent" });
  await expect(recent.getByRole("listitem")).toHaveCount(1);
  await recent.getByRole("button", { name: /Recent Song\.mp3/ }).click();
  await expect(page.getByTestId("header-file")).toHaveText(/Recent Song\.mp3/);
  await expect(page.getByTestId("kept-banner")).toContainText("Restored your edits from");
  await expect(word(page, "music")).toBeVisible({ timeout: 60_000 });
  await reviewSettled(page);
  await expect(page.getByTestId("waveform-error")).toHaveCount(0);
  await expect(page.getByTestId("waveform").locator("div").first()).toBeVisible();
  await newFile(page);

  // Undecodable for the waveform: the panel says so, and the song plays all the same.
  refusePeaks = true;
  await drop(page, [tone(editor.home, "Undecodable Song.mp3", 4, 494)]);
  await expect(word(page, "music")).toBeVisible({ timeout: 60_000 });
  await reviewSettled(page);
  const failed = page.getByTestId("waveform-error");
  await expect(failed).toContainText("Waveform Error");
  await expect(failed).toContainText("Could not decode this audio to draw a waveform. Playback still works.");
  await capture(page, "editor-waveform-undecodable");
  const seen = await positionsWhile(page, async () => {
    await page.getByTestId("transcript").getByRole("button", { name: "Play line" }).first().click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __seen: number[] }).__seen.length), { timeout: 10_000 }).toBeGreaterThan(2);
  });
  expect(Math.max(...seen)).toBeGreaterThan(0.3);
  await clearFaults(cloud);
});
