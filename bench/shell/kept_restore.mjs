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
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import https from "node:https";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const require = createRequire(path.join(repo, "frontend", "package.json"));
const { chromium } = require("playwright-core");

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

// ---- the peers --------------------------------------------------------------------------------

function waitFor(child, pattern, what, limitMs = 60_000) {
  let text = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what}:\n${text}`)), limitMs);
    child.stdout.on("data", (d) => {
      text += d;
      const m = text.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.stderr.on("data", (d) => (text += d));
    child.on("exit", (code) => reject(new Error(`${what} exited with ${code}:\n${text}`)));
  });
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await gone;
  clearTimeout(timer);
}

async function startCloud(bin, work) {
  mkdirSync(path.join(work, "releases"));
  const data = path.join(work, "data");
  const child = spawn(bin, ["serve", "--data", data, "--releases", path.join(work, "releases")], { stdio: ["ignore", "pipe", "pipe"] });
  const m = await waitFor(child, /^listening (https:\/\/\S+)\n[\s\S]*^admin-token (\S+)$/m, "local service");
  return { url: m[1], adminToken: m[2], ca: path.join(data, "ca.pem"), child };
}

async function startEditor(bin, cloud, home) {
  const env = { ...process.env, HOME: home, TESSARO_CLOUD_URL: cloud.url, TESSARO_RELEASES_URL: cloud.url, TESSARO_CA_FILE: cloud.ca };
  for (const k of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY", "TESSARO_DEV_BIN", "TESSARO_DEV_PREFIX"]) delete env[k];
  const child = spawn(bin, ["--browser", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const m = await waitFor(child, /^(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/m, "editor address");
  return { url: m[1], child };
}

// The local service's control API, trusting its own CA as the editor does.
function control(cloud, route, body) {
  const ca = readFileSync(cloud.ca);
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(route, cloud.url), { method: "POST", ca, headers: { "X-Admin-Token": cloud.adminToken, "Content-Type": "application/json" } }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode < 300 ? resolve() : reject(new Error(`${route}: ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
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

async function signIn(context, page, editor) {
  await page.goto(editor.url);
  await page.getByTestId("signin-screen").waitFor();
  const opened = context.waitForEvent("page");
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const tab = await opened;
  await tab.waitForURL(/\/oauth2\/authorize\?/);
  await tab.getByRole("button", { name: "Continue" }).click();
  await tab.getByText("You can close this window").waitFor();
  await tab.close();
  await page.getByTestId("welcome-screen").waitFor();
}

async function openSong(page, song) {
  await page.getByTestId("drop-target").click();
  const chooser = page.getByRole("dialog", { name: "Select Audio File" });
  await chooser.waitFor();
  const folder = chooser.getByRole("textbox", { name: "Folder" });
  await folder.fill(path.dirname(song));
  await folder.press("Enter");
  await chooser.getByRole("option", { name: path.basename(song) }).click();
  await chooser.getByRole("button", { name: "Open", exact: true }).click();
  await chooser.waitFor({ state: "hidden" });
}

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

function quantile(xs, q) {
  const v = [...xs].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(q * v.length))];
}

async function main() {
  const o = options();
  const work = mkdtempSync(path.join(tmpdir(), "bench-kept-"));
  const home = path.join(work, "home");
  mkdirSync(path.join(home, "Music"), { recursive: true });
  mkdirSync(path.join(work, "cloud"));
  const song = makeSong(path.join(home, "Music"));
  const cloud = await startCloud(path.join(o.build, "src", "localcloud", "tessaro-localcloud"), path.join(work, "cloud"));
  let editor = null;
  let browser = null;
  const load = [loadavg()[0]];
  try {
    editor = await startEditor(path.join(o.build, "src", "tessaro-editor"), cloud, home);
    const script = words();
    await control(cloud, "/control/faults", { endpoint: "job", kind: "result", resultText: script.map((w) => w.word).join(" "), words: script });
    await control(cloud, "/control/faults", { endpoint: "review", kind: "delay", delayMs: 1 });
    browser = await chromium.launch({ executablePath: process.env.TESSARO_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"], headless: true });
    const context = await browser.newContext({ viewport: { width: o.width, height: o.height } });
    const page = await context.newPage();
    await signIn(context, page, editor);
    await openSong(page, song);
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
  } finally {
    await browser?.close();
    if (editor) await stop(editor.child);
    await stop(cloud.child);
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
