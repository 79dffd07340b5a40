#!/usr/bin/env node
// Restoring a kept review of a 1 500-word song to interactive, in a real browser against the real
// editor and the real local service.
//
// The song is a synthesised tone of five and a half minutes (128 kb/s MP3, so its digest is read from
// a file of a real song's size) whose transcript, scripted through the local service's control
// API, holds 1 500 words, every tenth on the word list. It is opened once and transcribed, every
// suspected word selected and a few given effects, and its review written to disk; then, pass
// after pass, "New file…" and the song opened again from the recent list. Each pass measures, in
// the page, from the click on the recent song to the first frame after the restored review is
// shown and usable: the restored notice, the Process button counting the restored edits and the
// transcript's last word in the page. The figures are the median and the slowest pass.
//
//   node bench/shell/kept_restore.mjs --build build-asan --passes 7
//
// Needs Debian's Chromium and the frontend's node_modules. The machine's load average is printed
// with the figures: on a shared machine they move with it.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import path from "node:path";
import { quantile, repo, withScriptedSong } from "./peers.mjs";


const WORDS = 1500;
const GAP = 0.22; // 1 500 words in five and a half minutes: under the plan's song length

function options() {
  const o = { build: path.join(repo, "build"), passes: 7, width: 1280, height: 800 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === "--build") o.build = path.resolve(next());
    else if (a === "--passes") o.passes = Number(next());
    else if (a === "--size") [o.width, o.height] = next().split("x").map(Number);
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

// ---- the song and its words -------------------------------------------------------------------

function makeSong(music) {
  const out = path.join(music, "Fifteen Hundred.mp3");
  const seconds = Math.ceil(WORDS * GAP) + 2;
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=330:duration=${seconds}`, "-ac", "2", "-b:a", "128k", out]);
  return out;
}

function words() {
  const plain = ["love", "night", "city", "dance", "fire", "dream", "road", "heart", "again"];
  return Array.from({ length: WORDS }, (_, i) => ({
    word: i % 10 === 9 ? "shit" : plain[i % plain.length],
    start: Number((i * GAP).toFixed(3)),
    end: Number((i * GAP + GAP * 0.75).toFixed(3)),
    confidence: 0.9,
  }));
}

// ---- the page ---------------------------------------------------------------------------------

// In the page, before the click: the time of the click on the recent song, and of the first frame
// after the restored review is shown.
function armClock([edits, words]) {
  const w = window;
  w.__restore = { clicked: null, ready: null };
  document.addEventListener("click", () => (w.__restore.clicked ??= performance.now()), { capture: true, once: true });
  const ready = () =>
    document.querySelector("[data-testid=kept-banner]") &&
    document.querySelector("[data-testid=process]")?.textContent === `Process ${edits} edits` &&
    document.getElementById(`word-${words - 1}`) !== null;
  const observer = new MutationObserver(() => {
    if (w.__restore.ready !== null || w.__restore.pending || !ready()) return;
    w.__restore.pending = true;
    requestAnimationFrame(() => setTimeout(() => ((w.__restore.ready = performance.now()), observer.disconnect())));
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
}

async function main() {
  const o = options();
  const load = [loadavg()[0]];
  await withScriptedSong(o, "bench-kept-", makeSong, words(), async ({ home, song, page }) => {
    await page.waitForFunction(
      () => ["completed", "failed", "idle"].includes(document.querySelector("[data-testid=ai-banner]")?.getAttribute("data-status") ?? ""),
      null,
      { timeout: 240_000, polling: 200 },
    );
    // Every suspected word selected (if the review has not), and a few other effects.
    const suspected = page.getByRole("button", { name: /Select all suspected/ });
    if (await suspected.isEnabled()) await suspected.click();
    const processButton = page.getByTestId("process");
    await page.waitForFunction(() => /^Process \d+ edits$/.test(document.querySelector("[data-testid=process]")?.textContent ?? ""), null, { timeout: 60_000 });
    const edits = Number((await processButton.textContent()).match(/\d+/)[0]);
    const reviews = path.join(home, ".config", "TessaroEditor", "reviews");
    const deadline = Date.now() + 10_000;
    while (!(existsSync(reviews) && readdirSync(reviews).some((n) => n.endsWith(".review")))) {
      if (Date.now() > deadline) throw new Error("the review was not written");
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.waitForTimeout(1500); // the last change written
    const file = readdirSync(reviews).find((n) => n.endsWith(".review"));
    const kept = readFileSync(path.join(reviews, file));

    const times = [];
    for (let i = 0; i < o.passes; i++) {
      await page.getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitem", { name: "New file…" }).click();
      const item = page.getByRole("region", { name: "Recent" }).getByRole("button", { name: /Fifteen Hundred\.mp3/ });
      await item.waitFor();
      await page.waitForTimeout(500);
      await page.evaluate(armClock, [edits, WORDS]);
      await item.click();
      await page.waitForFunction(() => window.__restore.ready !== null, null, { timeout: 30_000, polling: 50 });
      const t = await page.evaluate(() => window.__restore.ready - window.__restore.clicked);
      times.push(t);
      load.push(loadavg()[0]);
      console.log(`pass ${i + 1}: ${t.toFixed(0)} ms`);
    }
    console.log("");
    console.log(`kept review restored to interactive: ${WORDS} words, ${edits} edits, ${(kept.length / 1024).toFixed(0)} KB on disk, song ${(readFileSync(song).length / 1048576).toFixed(1)} MB, ${o.width}x${o.height}`);
    console.log(`  click to interactive (ms): median ${quantile(times, 0.5).toFixed(0)}, slowest ${Math.max(...times).toFixed(0)} over ${times.length} passes`);
    console.log(`  load average (1 min): ${Math.min(...load).toFixed(2)}..${Math.max(...load).toFixed(2)}`);
  });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
