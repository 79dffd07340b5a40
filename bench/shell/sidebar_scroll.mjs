#!/usr/bin/env node
// Frame times while the sidebar's list of 500 selected words is scrolled from top to bottom, in a
// real browser against the real editor and the real local service.
//
// The song is a synthesised tone of about six minutes whose transcript, scripted through the
// local service's control API, holds 1 000 words of which every other one is on the word list:
// the review leaves 500 rows in the sidebar. The page then scrolls the list by a fixed step on
// every animation frame, top to bottom, and records:
//
//   - the gaps between animation frames while scrolling (p50, p95, max; a display frame is
//     16.7 ms, so a p95 near it means no frame was missed for most of the way);
//   - the long animation frames (over 50 ms) the browser reports, when it reports them;
//   - the rows built at the end (the list builds only those in view).
//
// Run from anywhere with Debian's Chromium and the frontend's node_modules installed, against a
// configured and built build folder (src/tessaro-editor and src/localcloud/tessaro-localcloud):
//
//   node bench/shell/sidebar_scroll.mjs --build build-asan --passes 3 [--step 48] [--size 1280x800] [--profile]
//
// --profile samples the page's scripts while it scrolls and prints the functions that took the
// most time themselves, to see where a missed frame's time went.
//
// Each pass scrolls down the whole list once; the figures are over every frame of every pass.
// The machine's load average is printed with them: on a shared machine the figures move with it.
import { execFileSync } from "node:child_process";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { quantile, repo, withScriptedSong } from "./peers.mjs";


const ROWS = 500;

function options() {
  const o = { build: path.join(repo, "build"), passes: 3, step: 48, width: 1280, height: 800, profile: false };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === "--build") o.build = path.resolve(next());
    else if (a === "--passes") o.passes = Number(next());
    else if (a === "--step") o.step = Number(next());
    else if (a === "--size") [o.width, o.height] = next().split("x").map(Number);
    else if (a === "--profile") o.profile = true;
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

// ---- the song and its words -------------------------------------------------------------------

const GAP = 0.35;

function makeSong(music) {
  const out = path.join(music, "Five Hundred.mp3");
  const seconds = Math.ceil(2 * ROWS * GAP) + 2;
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=330:duration=${seconds}`, "-ac", "1", "-b:a", "16k", out]);
  return out;
}

function words() {
  const plain = ["love", "night", "city", "dance", "fire", "dream", "road", "heart"];
  return Array.from({ length: 2 * ROWS }, (_, i) => ({
    word: i % 2 === 1 ? "shit" : plain[(i / 2) % plain.length],
    start: Number((i * GAP).toFixed(3)),
    end: Number((i * GAP + GAP * 0.75).toFixed(3)),
    confidence: 0.9,
  }));
}

// ---- the page ---------------------------------------------------------------------------------

// In the page: one pass down the list, a step per frame; the gaps between frames and the long
// animation frames the browser reported meanwhile.
function scrollPass(step) {
  const list = document.querySelector("[data-testid=sidebar-rows]");
  list.scrollTop = 0;
  const long = [];
  let observer = null;
  if (PerformanceObserver.supportedEntryTypes?.includes("long-animation-frame")) {
    observer = new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration)));
    observer.observe({ type: "long-animation-frame" });
  }
  return new Promise((resolve) => {
    const gaps = [];
    let last = 0;
    const frame = (now) => {
      if (last) gaps.push(now - last);
      last = now;
      const end = list.scrollHeight - list.clientHeight;
      if (list.scrollTop >= end - 1) {
        // One frame more, so that the last step's work is counted.
        requestAnimationFrame((t) => {
          gaps.push(t - last);
          observer?.disconnect();
          resolve({ gaps, long, supported: observer !== null, built: list.querySelectorAll("[role=row]").length, scrolled: list.scrollTop });
        });
        return;
      }
      list.scrollTop = Math.min(end, list.scrollTop + step);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

// The functions with the most time of their own over the sampled passes, with their share.
function printProfile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const name = `${f.functionName || "(anonymous)"} ${path.basename(f.url || "")}:${f.lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (dt[i + 1] ?? 0) / 1000);
  });
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`\nscript profile over ${total.toFixed(0)} ms sampled:`);
  for (const [name, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 20)) {
    console.log(`  ${ms.toFixed(1).padStart(8)} ms ${((100 * ms) / total).toFixed(1).padStart(5)}%  ${name}`);
  }
}

async function main() {
  const o = options();
  const load = [loadavg()[0]];
  await withScriptedSong(o, "bench-sidebar-", makeSong, words(), async ({ context, page }) => {
    const grid = page.getByRole("grid", { name: "Selected words and regions" });
    try {
      await page.waitForFunction(
        () => ["completed", "failed", "idle"].includes(document.querySelector("[data-testid=ai-banner]")?.getAttribute("data-status") ?? ""),
        null,
        { timeout: 240_000, polling: 200 },
      );
      // A narrow window starts with the sidebar folded.
      const expand = page.getByRole("button", { name: "Expand sidebar" });
      if (await expand.isVisible()) await expand.click();
      await page.waitForFunction((n) => document.querySelector("[role=grid][aria-rowcount]")?.getAttribute("aria-rowcount") === String(n), ROWS, {
        timeout: 60_000,
        polling: 200,
      });
    } catch (err) {
      // What the page showed instead, kept for a look.
      const shot = path.join(tmpdir(), "bench-sidebar-failed.png");
      await page.screenshot({ path: shot }).catch(() => {});
      const seen = await page.evaluate(() => ({
        rows: document.querySelector("[role=grid][aria-rowcount]")?.getAttribute("aria-rowcount") ?? null,
        review: document.querySelector("[data-testid=ai-banner]")?.getAttribute("data-status") ?? null,
        alerts: [...document.querySelectorAll("[role=alert]")].map((a) => a.textContent),
      }));
      throw new Error(`${err.message.split("\n")[0]} (rows ${seen.rows}, review ${seen.review}, alerts ${JSON.stringify(seen.alerts)}; page: ${shot})`);
    }
    await grid.waitFor();
    await page.waitForTimeout(1000); // the waveform and the review's last redraws settle
    const gaps = [];
    const long = [];
    let last = null;
    const cdp = o.profile ? await context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    for (let i = 0; i < o.passes; i++) {
      last = await page.evaluate(scrollPass, o.step);
      gaps.push(...last.gaps);
      long.push(...last.long);
      load.push(loadavg()[0]);
      console.log(`pass ${i + 1}: ${last.gaps.length} frames, p95 ${quantile(last.gaps, 0.95).toFixed(1)} ms, max ${Math.max(...last.gaps).toFixed(1)} ms`);
    }
    if (cdp) printProfile((await cdp.send("Profiler.stop")).profile);
    console.log("");
    console.log(`sidebar scroll, ${ROWS} rows, ${o.step} px a frame, ${o.width}x${o.height}, ${o.passes} passes top to bottom (${last.scrolled} px)`);
    console.log(`  frame gaps (ms): p50 ${quantile(gaps, 0.5).toFixed(1)}, p95 ${quantile(gaps, 0.95).toFixed(1)}, max ${Math.max(...gaps).toFixed(1)} over ${gaps.length} frames`);
    console.log(`  frame gaps longer than two display frames (> 34 ms): ${gaps.filter((g) => g > 34).length}`);
    console.log(
      last.supported
        ? `  long animation frames (> 50 ms): ${long.length}${long.length ? `, longest ${Math.max(...long).toFixed(0)} ms` : ""}`
        : "  long animation frames: not reported by this browser",
    );
    console.log(`  rows built at the bottom: ${last.built} of ${ROWS}`);
    console.log(`  load average (1 min): ${Math.min(...load).toFixed(2)}..${Math.max(...load).toFixed(2)}`);
  });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
