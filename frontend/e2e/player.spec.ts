// The player and the page's hold on the editor, in browser mode against the real editor and the
// real local service: a 6-minute song dropped on the page (its bytes sent up, since a browser
// never tells a page where a file lives) plays by address, draws the backend's peaks, resumes
// after a pause and switches between its original and edited takes at the same point; an editor
// that stops is reported on the page, and the next run keeps the origin, the sign-in, the recent
// songs and the settings. The journeys report their timings as annotations, never assert them.
import { execFileSync } from "node:child_process";
import { rmSync, statSync } from "node:fs";
import path from "node:path";
import type { Page } from "@playwright/test";
import { methodId } from "../src/bridge/fnv";
import { capture, expect, test } from "./editor";
import { startEditor } from "./services";
import { bridgeCall, clearFaults, fault, signIn } from "./songs";

test.describe.configure({ mode: "serial", timeout: 240_000 });
test.use({ peers: "player" });

const SUNG = "we sing a song of love tonight";

// Just under the 6-minute limit: the words at the start, then a low chord to the end, a little
// louder on the left so the two channels differ.
function sixMinuteSong(home: string): string {
  const dir = path.join(home, "Music");
  const speech = path.join(dir, "six-speech.wav");
  execFileSync("espeak-ng", ["-s", "120", "-w", speech, SUNG]);
  const out = path.join(dir, "Six Minutes.mp3");
  execFileSync("ffmpeg", [
    "-v", "error", "-y", "-i", speech,
    "-f", "lavfi", "-i", "sine=frequency=196:duration=355",
    "-f", "lavfi", "-i", "sine=frequency=247:duration=355",
    "-filter_complex",
    // The generator's tone is at 1/8 of full scale: these make the bed about a third and a fifth.
    "[0:a]aresample=44100,pan=stereo|c0=c0|c1=c0[v];[1:a]volume=2.6[a];[2:a]volume=1.6[b];[a][b]join=inputs=2:channel_layout=stereo[bed];" +
      "[v][bed]amix=inputs=2:duration=longest:normalize=0[out]",
    "-map", "[out]", "-ar", "44100", "-b:a", "96k", out,
  ]);
  rmSync(speech);
  return out;
}

// Every bridge method the page calls, by id, from the first script on.
async function recordCalls(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { __calls: unknown[] };
    w.__calls = [];
    const fetch = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      if (String(input).endsWith("/bridge/call") && typeof init?.body === "string") w.__calls.push(JSON.parse(init.body).method);
      return fetch(input, init);
    };
  });
}
const calls = (page: Page) => page.evaluate(() => (window as unknown as { __calls: unknown[] }).__calls);

// A drop as a browser makes it: a File in a DataTransfer, read here from the song on disk.
async function dropFile(page: Page, origin: string, file: string): Promise<void> {
  const name = path.basename(file);
  await page.route(`${origin}/e2e-drop/**`, (route) => route.fulfill({ path: file, contentType: "audio/mpeg" }));
  await page.evaluate(
    async ([url, name]) => {
      const blob = await (await fetch(url)).blob();
      const data = new DataTransfer();
      data.items.add(new File([blob], name, { type: "audio/mpeg" }));
      const target = document.querySelector("[data-testid=welcome-screen]")!;
      for (const type of ["dragenter", "dragover", "drop"])
        target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    },
    [`${origin}/e2e-drop/${encodeURIComponent(name)}`, name] as const,
  );
}

type Heard = { src: string; t: number; paused: boolean };
const heard = (page: Page): Promise<Heard> =>
  page.evaluate(() => {
    const m = (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media;
    return { src: m.currentSrc, t: m.currentTime, paused: m.paused };
  });

function figure(name: string, ms: number): void {
  const text = `${name}: ${Math.round(ms)} ms`;
  test.info().annotations.push({ type: "figure", description: text });
  console.log(`[figure] ${text}`);
}

test("a 6-minute song dropped on the page: drawn from the backend's peaks, Pause then Play resumes, Original and Edited switch at the same point", async ({
  context,
  page,
  editor,
  cloud,
}) => {
  const song = sixMinuteSong(editor.home);
  // The service's recogniser takes minutes over six minutes of audio on a small machine; the
  // words it would find are scripted, so the journey times the editor rather than the service.
  const words = SUNG.split(" ").map((w, i) => ({ word: w, start: 0.4 + i * 0.4, end: 0.7 + i * 0.4, confidence: 0.9 }));
  await fault(cloud, { endpoint: "job", kind: "result", resultText: SUNG, words });
  await recordCalls(page);
  await signIn(context, page, editor);

  // The first moment each thing is there, from the drop on.
  await page.evaluate(() => {
    const w = window as unknown as { __marks: Record<string, number>; __tessaro: { player: () => { isLoaded: () => boolean } } };
    const marks: Record<string, number> = (w.__marks = { drop: performance.now() });
    const tests: Record<string, () => boolean> = {
      transcript: () => !!document.querySelector("[data-line]"),
      playable: () => w.__tessaro.player().isLoaded(),
      waveform: () => {
        const view = document.querySelector<HTMLElement>("[data-testid=waveform]");
        return !!view && !view.hidden && view.childElementCount > 0 && !document.querySelector(".wave__state--overlay");
      },
    };
    const tick = () => {
      for (const [k, ok] of Object.entries(tests)) if (!(k in marks) && ok()) marks[k] = performance.now();
      if (Object.keys(marks).length <= Object.keys(tests).length) requestAnimationFrame(tick);
    };
    tick();
  });
  await dropFile(page, editor.origin, song);
  await expect(page.getByTestId("header-file")).toHaveText(/Six Minutes\.mp3/, { timeout: 30_000 });
  await expect(page.getByTestId("transcript").getByRole("button", { name: /^love\b/ })).toBeVisible({ timeout: 150_000 });
  await expect(page.getByTestId("ai-banner")).not.toHaveAttribute("data-status", "analyzing", { timeout: 60_000 });
  await expect(page.getByText("Loading waveform...")).toHaveCount(0, { timeout: 30_000 });
  const marks = await page.evaluate(() => (window as unknown as { __marks: Record<string, number> }).__marks);
  figure("drop -> waveform drawn (6-minute song)", marks.waveform - marks.drop);
  figure("drop -> playable", marks.playable - marks.drop);
  figure("drop -> transcript shown", marks.transcript - marks.drop);
  figure("transcription done -> playable (negative: playable before)", marks.playable - marks.transcript);
  figure("transcription done -> waveform drawn (negative: drawn before)", marks.waveform - marks.transcript);

  // The upload kept the name; the song plays by address, and the page never held the file.
  const uploaded = await bridgeCall(page, methodId("GetFileStats"), [await page.evaluate(() => {
    const p = (window as unknown as { __tessaro: { player: () => { currentSource: () => string } } }).__tessaro.player();
    return p.currentSource();
  })]);
  expect((uploaded as { path: string }).path).toMatch(/\/Six Minutes\.mp3$/);
  expect((uploaded as { sizeBytes: number }).sizeBytes).toBe(statSync(song).size);
  expect((await heard(page)).src).toMatch(new RegExp(`^${editor.origin}/bridge/media/[0-9a-f]+$`));
  const made = await calls(page);
  expect(made).toContain(methodId("GetAudioURL"));
  expect(made).toContain(methodId("GetWaveformPeaks"));
  expect(made).not.toContain(methodId("GetAudioData"));
  const duration = await page.evaluate(() => (window as unknown as { __tessaro: { player: () => { media: HTMLAudioElement } } }).__tessaro.player().media.duration);
  expect(duration).toBeGreaterThan(354);

  // Pause, then Play: on from where it paused, not from the start.
  const play = page.getByTestId("wave-play");
  await play.click();
  await expect(play).toHaveText(/Pause/);
  await expect.poll(async () => (await heard(page)).t, { timeout: 10_000 }).toBeGreaterThan(1.5);
  await play.click();
  await expect(play).toHaveText(/Play/);
  const paused = await heard(page);
  expect(paused.paused).toBe(true);
  await page.waitForTimeout(300);
  await play.click();
  await expect(play).toHaveText(/Pause/);
  const resumed = await heard(page);
  expect(resumed.t).toBeGreaterThanOrEqual(paused.t - 0.05);
  expect(resumed.t).toBeLessThan(paused.t + 1);
  await play.click();

  // An edit of "love", exported through the save dialog, gives the edited take.
  await page.getByTestId("transcript").getByRole("button", { name: /^love\b/ }).click();
  await page.getByTestId("process").click();
  const chooser = page.getByRole("dialog", { name: "Save Edited Audio" });
  await expect(chooser).toBeVisible();
  await chooser.getByRole("textbox", { name: "File name" }).fill("Six Minutes clean.mp3");
  await chooser.getByRole("button", { name: "Save", exact: true }).click();
  const done = page.getByRole("dialog", { name: "Processing Complete!" });
  await expect(done).toBeVisible({ timeout: 150_000 });
  await done.getByRole("button", { name: "Dismiss" }).click();
  await expect(done).toBeHidden();

  // Deep into the song, playing: Edited takes over at the same point and plays on.
  const wave = page.getByTestId("waveform");
  const box = (await wave.boundingBox())!;
  await page.mouse.click(box.x + box.width * 0.55, box.y + 40);
  await play.click();
  await expect.poll(async () => (await heard(page)).t, { timeout: 10_000 }).toBeGreaterThan(duration * 0.55 + 0.5);
  const original = await heard(page);
  expect(original.paused).toBe(false);
  const switchTime = async (label: string) => {
    await page.evaluate(() => {
      const w = window as unknown as { __switch: Promise<number>; __tessaro: { player: () => { media: HTMLAudioElement } } };
      const p = w.__tessaro.player();
      const before = p.media;
      let clicked = 0;
      document.addEventListener("click", () => (clicked = performance.now()), { capture: true, once: true });
      w.__switch = new Promise((resolve) => {
        const look = () => {
          const m = p.media;
          if (clicked && m !== before && m.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA && !m.seeking) resolve(performance.now() - clicked);
          else requestAnimationFrame(look);
        };
        look();
      });
    });
    await page.getByRole("group", { name: "Track" }).getByRole("button", { name: label }).click();
    return page.evaluate(() => (window as unknown as { __switch: Promise<number> }).__switch);
  };
  const toEdited = await switchTime("Edited");
  const edited = await heard(page);
  expect(edited.src).not.toBe(original.src);
  expect(edited.paused).toBe(false);
  expect(edited.t).toBeGreaterThanOrEqual(original.t);
  expect(edited.t).toBeLessThan(original.t + 2);
  await expect(page.getByRole("button", { name: "Edited" })).toHaveAttribute("aria-pressed", "true");
  await expect(play).toHaveText(/Pause/);
  figure("Original -> Edited switch, playing", toEdited);

  // Paused, back to the original: it plays on from the point where the edited take paused.
  await play.click();
  await expect(play).toHaveText(/Play/);
  const pausedEdited = await heard(page);
  const toOriginal = await switchTime("Original");
  const back = await heard(page);
  expect(back.src).toBe(original.src);
  expect(back.paused).toBe(false);
  expect(back.t).toBeGreaterThanOrEqual(pausedEdited.t - 0.06);
  expect(back.t).toBeLessThan(pausedEdited.t + 2);
  await expect(play).toHaveText(/Pause/);
  figure("Edited -> Original switch, from paused", toOriginal);
  await play.click();
  await expect(play).toHaveText(/Play/);
  const stopped = await heard(page);
  await expect(page.getByText("Loading waveform...")).toHaveCount(0, { timeout: 10_000 });
  // The view built for the original draws its cursor at the playhead, not at the start.
  const cursorAt = () =>
    page.evaluate(() => {
      const host = document.querySelector("[data-testid=waveform] > div");
      return parseFloat(host?.shadowRoot?.querySelector<HTMLElement>("[part=cursor]")?.style.left ?? "0");
    });
  await expect.poll(cursorAt).toBeCloseTo((stopped.t / duration) * 100, 0);
  expect(await calls(page)).not.toContain(methodId("GetAudioData"));
  await capture(page, "editor-six-minute-song");
  await clearFaults(cloud);
});

test("an editor that stops is reported on the page; its next run keeps the address, the sign-in, the recent songs and the settings", async ({
  context,
  page,
  cloud,
  guard,
}) => {
  const first = await startEditor(cloud, {}, { rememberPort: true });
  const home = first.editor.home;
  let second: Awaited<ReturnType<typeof startEditor>> | null = null;
  try {
    await signIn(context, page, first.editor);
    await page.getByTestId("account-button").click();
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Opus" }).click();
    await expect(page.getByRole("button", { name: "Opus" })).toHaveAttribute("aria-pressed", "true");
    await page.keyboard.press("Escape");
    await dropFile(page, first.editor.origin, path.join(home, "Music", "Short Song.mp3"));
    await expect(page.getByTestId("header-file")).toHaveText(/Short Song\.mp3/, { timeout: 30_000 });
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "New file…" }).click();
    const recent = page.getByRole("region", { name: "Recent" });
    await expect(recent.getByRole("listitem")).toHaveCount(1);

    // A signed-in page, reloaded, until the user can act on it.
    const reloadStart = Date.now();
    await page.reload();
    await expect(page.getByTestId("drop-target")).toBeEnabled();
    figure("reload of a signed-in page -> interactive", Date.now() - reloadStart);
    // Settled (the account read, the images in), as a page left open would be.
    await expect(page.getByTestId("plan-badge")).toBeVisible();
    await expect.poll(() => page.evaluate(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0))).toBe(true);

    // The browser reports the requests it can no longer make.
    guard.allow(/ERR_CONNECTION_REFUSED|Failed to load resource|status of 401/);
    await first.kill();
    const gone = page.getByTestId("editor-gone");
    await expect(gone).toBeVisible({ timeout: 15_000 });
    await expect(gone).toHaveText("Tessaro Editor has stopped. Start it again, then reload this page from the address it prints.");
    await capture(page, "editor-gone");

    // The next run: same port, so the same origin and local storage; a new token, which this
    // page does not have, so the notice says to open the new address.
    second = await startEditor(cloud, {}, { home, rememberPort: true });
    expect(second.editor.origin).toBe(first.editor.origin);
    await expect(gone).toHaveText("Tessaro Editor was started again. Open the address it printed to reconnect this page.", { timeout: 15_000 });
    await page.goto(second.editor.url);
    await expect(page.getByTestId("welcome-screen")).toBeVisible();
    await expect(gone).toHaveCount(0);
    await expect(recent.getByRole("listitem")).toContainText(/Short Song\.mp3/);
    await page.getByTestId("account-button").click();
    await page.getByRole("tab", { name: "Settings" }).click();
    await expect(page.getByRole("button", { name: "Opus" })).toHaveAttribute("aria-pressed", "true");
  } finally {
    await second?.stop();
    await first.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
