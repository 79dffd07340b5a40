#!/usr/bin/env node
// How a song's audio reaches the page in browser mode, timed in a real browser against the real
// editor and the real local service, for one or more builds side by side:
//
//   - transcription done -> playable: the heard media element can play (canplay, readyState
//     HAVE_FUTURE_DATA or more), counted from the first transcript line on the page (negative:
//     playable first);
//   - transcription done -> waveform drawn: the waveform view has its bars and no loading overlay;
//   - Original <-> Edited switch: from the click on the track button to the take asked for
//     playing (the heard element is the other take, or was given a new source, and can play,
//     is not seeking and is not paused), median of ten switches while playing deep in the song,
//     after one export; also how far the position moved across a switch;
//   - reload of a signed-in page -> interactive: from the navigation's start to the open button
//     enabled, measured in the page;
//   - the editor process's PSS (sum of Pss in /proc/<pid>/smaps_rollup) with the song open,
//     after the ten switches;
//   - the bridge's transport of that song: `GetAudioData` over POST /bridge/call asking for
//     br/gzip, against a GET of the song's /bridge/media address (when the build has one).
//
// The song is synthesised here: spoken words, then a two-tone bed to just under 6 minutes, MP3
// at 192 kb/s (about 8.6 MB). Its words are scripted through the local service's control API, so
// the figures time the editor and the page, not the service's recogniser.
//
// Run from anywhere with Debian's Chromium and the frontend's node_modules installed, each build
// a configured and built build folder (src/tessaro-editor and src/localcloud/tessaro-localcloud):
//
//   node bench/shell/browser_audio.mjs --build before=/tmp/before/build --direct-cloud before \
//        --build after=build --rounds 3
//
// `--direct-cloud NAME` marks a build whose page speaks to the local service itself instead of
// through the editor's /cloud proxy. Rounds alternate the builds so that both see the same load
// on a shared machine. Medians over rounds; each round's figures are printed as they come.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import http from "node:http";
import { tmpdir, loadavg } from "node:os";
import path from "node:path";
import { control, launchBrowser, repo, signIn, startCloud as startLocalService, startEditor as startBrowserEditor, stop } from "./peers.mjs";


// ---- options -------------------------------------------------------------------------------

function options() {
  const o = { builds: [], direct: new Set(), rounds: 3, switches: 10, reloads: 3, transfers: 3 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === "--build") {
      const [name, dir] = next().split("=");
      o.builds.push({ name, dir: path.resolve(dir) });
    } else if (a === "--direct-cloud") o.direct.add(next());
    else if (a === "--rounds") o.rounds = Number(next());
    else if (a === "--switches") o.switches = Number(next());
    else if (a === "--reloads") o.reloads = Number(next());
    else throw new Error(`unknown option ${a}`);
  }
  if (o.builds.length === 0) o.builds.push({ name: "this", dir: path.join(repo, "build") });
  return o;
}

// ---- method ids (the interface's rule: FNV-1a 32 of the qualified name) ---------------------

function methodId(name) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(`main.App.${name}`, "utf8")) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

// ---- the song ---------------------------------------------------------------------------------

const SUNG = "we sing a song of love tonight";

function makeSong(dir) {
  const speech = path.join(dir, "speech.wav");
  execFileSync("espeak-ng", ["-s", "120", "-w", speech, SUNG]);
  const out = path.join(dir, "Six Minutes.mp3");
  execFileSync("ffmpeg", [
    "-v", "error", "-y", "-i", speech,
    "-f", "lavfi", "-i", "sine=frequency=196:duration=355",
    "-f", "lavfi", "-i", "sine=frequency=247:duration=355",
    "-filter_complex",
    "[0:a]aresample=44100,pan=stereo|c0=c0|c1=c0[v];[1:a]volume=2.6[a];[2:a]volume=1.6[b];[a][b]join=inputs=2:channel_layout=stereo[bed];" +
      "[v][bed]amix=inputs=2:duration=longest:normalize=0[out]",
    "-map", "[out]", "-ar", "44100", "-b:a", "192k", out,
  ]);
  rmSync(speech);
  return out;
}

// ---- the peers --------------------------------------------------------------------------------

async function startCloud(bin) {
  const work = mkdtempSync(path.join(tmpdir(), "bench-audio-cloud-"));
  const cloud = await startLocalService(bin, work);
  const apiKey = execFileSync(bin, ["key", "--data", path.join(work, "data")]).toString().trim();
  return { ...cloud, apiKey, work };
}

async function startEditor(bin, cloud, song) {
  const home = mkdtempSync(path.join(tmpdir(), "bench-audio-home-"));
  mkdirSync(path.join(home, "Music"));
  const songPath = path.join(home, "Music", path.basename(song));
  copyFileSync(song, songPath);
  const editor = await startBrowserEditor(bin, cloud, home);
  const url = new URL(editor.url);
  return { ...editor, origin: url.origin, token: url.searchParams.get("token"), home, songPath };
}

// ---- the page ---------------------------------------------------------------------------------

async function waitUntil(page, fn, arg, what, limitMs) {
  try {
    await page.waitForFunction(fn, arg, { timeout: limitMs, polling: 100 });
  } catch (err) {
    throw new Error(`${what}: ${err.message.split("\n")[0]}`);
  }
}

// Set before every document: the moment the open button is first enabled, from the navigation's
// start (performance.now() counts from it).
function interactiveProbe() {
  const w = window;
  const look = () => {
    const b = document.querySelector("[data-testid=drop-target]");
    if (b && !b.disabled && b.getAttribute("aria-disabled") !== "true") w.__interactive = performance.now();
    else requestAnimationFrame(look);
  };
  look();
}

async function reloadToInteractive(page) {
  await page.reload();
  await waitUntil(page, () => window.__interactive !== undefined, null, "interactive after reload", 60_000);
  const ms = await page.evaluate(() => window.__interactive);
  // Settled before the next reload: the account read and the images in.
  await page.getByTestId("plan-badge").waitFor();
  return ms;
}

// The first moment each thing is there, from the click on Open in the chooser on.
function installMarks() {
  const w = window;
  const marks = (w.__marks = {});
  document.addEventListener(
    "click",
    (e) => {
      const b = e.target instanceof Element ? e.target.closest("button") : null;
      if (b && b.textContent.trim() === "Open" && !("open" in marks)) marks.open = performance.now();
    },
    { capture: true },
  );
  const tests = {
    transcript: () => !!document.querySelector("[data-line]"),
    // The heard element can play: its canplay has fired (a load resets readyState to nothing).
    playable: () => w.__tessaro.player().media.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA,
    waveform: () => {
      const view = document.querySelector("[data-testid=waveform]");
      return !!view && !view.hidden && view.childElementCount > 0 && !document.querySelector(".wave__state--overlay");
    },
  };
  const tick = () => {
    if ("open" in marks) for (const [k, ok] of Object.entries(tests)) if (!(k in marks) && ok()) marks[k] = performance.now();
    if (Object.keys(marks).length <= Object.keys(tests).length) requestAnimationFrame(tick);
  };
  tick();
}

async function openSong(page, editor) {
  await page.getByTestId("drop-target").click();
  const chooser = page.getByRole("dialog", { name: "Select Audio File" });
  await chooser.waitFor();
  const folder = chooser.getByRole("textbox", { name: "Folder" });
  await folder.fill(path.dirname(editor.songPath));
  await folder.press("Enter");
  await chooser.getByRole("option", { name: path.basename(editor.songPath) }).click();
  await chooser.getByRole("button", { name: "Open", exact: true }).click();
  await chooser.waitFor({ state: "hidden" });
}

const heard = (page) =>
  page.evaluate(() => {
    const m = window.__tessaro.player().media;
    return { t: m.currentTime, paused: m.paused, duration: m.duration };
  });

// One click on a track button, timed in the page until the take asked for plays.
async function switchTo(page, label) {
  await page.evaluate(() => {
    const w = window;
    const p = w.__tessaro.player();
    const was = p.media;
    const elements = typeof p.elements === "function" ? p.elements() : [p.media];
    let clicked = 0;
    let from = 0;
    let wasPlaying = false;
    let reloaded = false;
    const onLoad = () => {
      if (clicked) reloaded = true;
    };
    for (const m of elements) m.addEventListener("loadstart", onLoad);
    document.addEventListener(
      "click",
      () => {
        clicked = performance.now();
        from = was.currentTime;
        wasPlaying = !was.paused;
      },
      { capture: true, once: true },
    );
    w.__switch = new Promise((resolve) => {
      const look = () => {
        const m = p.media;
        if (clicked && (m !== was || reloaded) && m.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA && !m.seeking && !m.paused) {
          for (const e of elements) e.removeEventListener("loadstart", onLoad);
          // Where the take asked for is, against where the one heard would be by now.
          const ms = performance.now() - clicked;
          resolve({ ms, moved: m.currentTime - (from + (wasPlaying ? ms / 1000 : 0)) });
        } else requestAnimationFrame(look);
      };
      look();
    });
  });
  await page.getByRole("group", { name: "Track" }).getByRole("button", { name: label }).click();
  return Promise.race([
    page.evaluate(() => window.__switch),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`switch to ${label} did not play within 240 s`)), 240_000)),
  ]);
}

function pss(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const m = text.match(/^Pss:\s+(\d+) kB$/m);
  return Number(m[1]) / 1024; // MiB
}

// ---- the bridge's transport, from outside the page ----------------------------------------------

function timedRequest(editor, method, route, body, headers) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const req = http.request(
      new URL(route, editor.origin),
      { method, agent: false, headers: { "X-Tessaro-Token": editor.token, Origin: editor.origin, ...headers } },
      (res) => {
        let bytes = 0;
        let first = 0;
        res.on("data", (c) => {
          if (!first) first = Number(process.hrtime.bigint() - start) / 1e6;
          bytes += c.length;
        });
        res.on("end", () =>
          resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - start) / 1e6, first, bytes, encoding: res.headers["content-encoding"] ?? "identity" }),
        );
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

async function bridgeCall(editor, name, args) {
  const body = JSON.stringify({ callId: `bench-${Math.random().toString(16).slice(2)}`, method: methodId(name), args });
  return new Promise((resolve, reject) => {
    const req = http.request(new URL("/bridge/call", editor.origin), { method: "POST", headers: { "X-Tessaro-Token": editor.token, "Content-Type": "application/json" } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve(JSON.parse(Buffer.concat(chunks).toString("utf8"))));
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function transport(editor, rounds) {
  const body = JSON.stringify({ callId: "bench-data", method: methodId("GetAudioData"), args: [editor.songPath] });
  const data = [];
  for (let i = 0; i < rounds; i++)
    data.push(await timedRequest(editor, "POST", "/bridge/call", body, { "Content-Type": "application/json", "Accept-Encoding": "br, gzip" }));
  const media = [];
  const reply = await bridgeCall(editor, "GetAudioURL", [editor.songPath]);
  if (typeof reply.result === "string" && reply.result.startsWith("/bridge/media/"))
    for (let i = 0; i < rounds; i++) media.push(await timedRequest(editor, "GET", reply.result, undefined, { "Accept-Encoding": "br, gzip" }));
  return { data, media };
}

// ---- one round of one build ---------------------------------------------------------------------

async function round(browser, build, direct, song, o, log) {
  const cloud = await startCloud(path.join(build.dir, "src", "localcloud", "tessaro-localcloud"));
  let editor = null;
  let context = null;
  try {
    editor = await startEditor(path.join(build.dir, "src", "tessaro-editor"), cloud, song);
    // A build whose page speaks to the local service itself needs the browser to accept the
    // service's own CA, which an ordinary browser does not know: only that build's run ignores
    // certificate errors, because that is the only way its page works at all. A build that goes
    // through the editor's /cloud proxy gets a browser with no exception.
    context = await browser.newContext({ ignoreHTTPSErrors: direct });
    const page = await context.newPage();
    await page.addInitScript(interactiveProbe);
    const words = SUNG.split(" ").map((w, i) => ({ word: w, start: 0.4 + i * 0.4, end: 0.7 + i * 0.4, confidence: 0.9 }));
    await control(cloud, "/control/faults", { endpoint: "job", kind: "result", resultText: SUNG, words });
    await signIn(context, page, editor);

    const r = {};
    const reloads = [];
    for (let i = 0; i < o.reloads; i++) reloads.push(await reloadToInteractive(page));
    r.reload = median(reloads);

    await page.evaluate(installMarks);
    await openSong(page, editor);
    await waitUntil(page, () => ["transcript", "playable", "waveform"].every((k) => k in window.__marks), null, "song open, transcribed, playable and drawn", 240_000);
    const marks = await page.evaluate(() => window.__marks);
    r.playable = marks.playable - marks.transcript;
    r.waveform = marks.waveform - marks.transcript;
    r.openPlayable = marks.playable - marks.open;
    r.openWaveform = marks.waveform - marks.open;
    // The AI review of the words runs after them; the export waits for it in the interface.
    await waitUntil(page, () => document.querySelector("[data-testid=ai-banner]")?.getAttribute("data-status") !== "analyzing", null, "review", 60_000);

    // One export: an edit of "love", saved through the in-page dialog.
    await page.getByTestId("transcript").getByRole("button", { name: /^love\b/ }).click();
    await page.getByTestId("process").click();
    const save = page.getByRole("dialog", { name: "Save Edited Audio" });
    await save.waitFor();
    await save.getByRole("textbox", { name: "File name" }).fill("Six Minutes clean.mp3");
    await save.getByRole("button", { name: "Save", exact: true }).click();
    const done = page.getByRole("dialog", { name: "Processing Complete!" });
    await done.waitFor({ timeout: 240_000 });
    await done.getByRole("button", { name: "Dismiss" }).click();
    await done.waitFor({ state: "hidden" });

    // Deep in the song, playing; then the takes in turn.
    await waitUntil(page, () => !document.querySelector(".wave__state--overlay"), null, "waveform after export", 60_000);
    // Play first, then the seek: an interface whose Play starts from the top still ends up there.
    const play = page.getByTestId("wave-play");
    await play.click();
    // A player that loads the song whole again on Play takes its time on a busy machine.
    await waitUntil(page, () => !window.__tessaro.player().media.paused, null, "playing", 240_000);
    const box = await page.getByTestId("waveform").boundingBox();
    await page.mouse.click(box.x + box.width * 0.55, box.y + 40);
    const { duration } = await heard(page);
    await waitUntil(page, (t) => window.__tessaro.player().media.currentTime > t, duration * 0.55 + 0.5, "playing deep in the song", 30_000);
    const switches = [];
    for (let i = 0; i < o.switches; i++) {
      switches.push(await switchTo(page, i % 2 === 0 ? "Edited" : "Original"));
      await page.waitForTimeout(700);
    }
    r.switch = median(switches.map((s) => s.ms));
    r.switchRuns = switches.map((s) => Math.round(s.ms));
    r.moved = median(switches.map((s) => s.moved));
    await play.click(); // paused, the song still open
    await page.waitForTimeout(1000);
    r.pss = pss(editor.child.pid);

    const t = await transport(editor, o.transfers);
    r.data = median(t.data.map((x) => x.ms));
    r.dataBytes = t.data[0].bytes;
    r.dataEncoding = t.data[0].encoding;
    r.media = t.media.length ? median(t.media.map((x) => x.ms)) : NaN;
    r.mediaBytes = t.media.length ? t.media[0].bytes : NaN;
    log(`${build.name}: ${JSON.stringify(r)}`);
    return r;
  } catch (err) {
    // What the page showed when the round gave up, kept for a look.
    const shot = path.join(tmpdir(), `bench-audio-${build.name}-failed.png`);
    const page = context?.pages()[0];
    if (page) {
      await page.screenshot({ path: shot }).catch(() => {});
      const alerts = await page.locator("[role=alert]").allTextContents().catch(() => []);
      err.message += ` (page: ${shot}; alerts: ${JSON.stringify(alerts)})`;
    }
    throw err;
  } finally {
    await context?.close();
    if (editor) {
      await stop(editor.child);
      rmSync(editor.home, { recursive: true, force: true });
    }
    await stop(cloud.child);
    rmSync(cloud.work, { recursive: true, force: true });
  }
}

function median(xs) {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const h = Math.floor(v.length / 2);
  return v.length % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// ---- main ---------------------------------------------------------------------------------------

async function main() {
  const o = options();
  const work = mkdtempSync(path.join(tmpdir(), "bench-audio-"));
  const song = makeSong(work);
  const size = statSync(song).size;
  const log = (s) => console.log(`[round] ${s}`);
  const load = [loadavg()[0]];
  const browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const results = Object.fromEntries(o.builds.map((b) => [b.name, []]));
  try {
    // The table so far after every pass, so that a run cut short still says what it measured.
    for (let i = 0; i < o.rounds; i++) {
      for (const b of o.builds) {
        try {
          results[b.name].push(await round(browser, b, o.direct.has(b.name), song, o, log));
        } catch (err) {
          log(`${b.name}: round ${i + 1} failed: ${err.message}`);
        }
        load.push(loadavg()[0]);
      }
      table(o, results, size, load, i + 1);
    }
  } finally {
    await browser.close();
    rmSync(work, { recursive: true, force: true });
  }
}

function table(o, results, size, load, passes) {
  const rows = [
    ["transcription done -> playable (ms)", "playable", 0],
    ["transcription done -> waveform drawn (ms)", "waveform", 0],
    ["song opened -> playable (ms)", "openPlayable", 0],
    ["song opened -> waveform drawn (ms)", "openWaveform", 0],
    [`Original <-> Edited switch, playing (ms, median of ${o.switches})`, "switch", 0],
    ["  position after a switch, off where the take heard was (s)", "moved", 2],
    ["reload signed-in page -> interactive (ms)", "reload", 0],
    [`editor PSS, song open, after ${o.switches} switches (MiB)`, "pss", 1],
    ["GetAudioData, POST /bridge/call, br/gzip asked (ms)", "data", 0],
    ["  its reply on the wire (MB, encoding)", "dataBytes", 2],
    ["GET /bridge/media/<handle>, whole song (ms)", "media", 0],
    ["  its reply on the wire (MB)", "mediaBytes", 2],
  ];
  const names = o.builds.map((b) => b.name);
  const cell = (name, key, digits) => {
    const runs = results[name];
    if (runs.length === 0) return "failed";
    const v = median(runs.map((r) => r[key]));
    if (!Number.isFinite(v)) return "n/a";
    if (key === "dataBytes") return `${(v / 1e6).toFixed(2)} ${runs[0].dataEncoding}`;
    if (key === "mediaBytes") return (v / 1e6).toFixed(2);
    return v.toFixed(digits);
  };
  const width = Math.max(...rows.map((r) => r[0].length));
  console.log("");
  console.log(`song: ${(size / 1e6).toFixed(2)} MB MP3, 192 kb/s, 5:55; medians of ${passes} of ${o.rounds} rounds; load average (1 min) ${Math.min(...load).toFixed(2)}..${Math.max(...load).toFixed(2)}`);
  console.log(`${"".padEnd(width)} | ${names.map((n) => n.padStart(14)).join(" | ")}`);
  console.log(`${"-".repeat(width)}-+-${names.map(() => "-".repeat(14)).join("-+-")}`);
  for (const [label, key, digits] of rows) console.log(`${label.padEnd(width)} | ${names.map((n) => cell(n, key, digits).padStart(14)).join(" | ")}`);
  for (const n of names) console.log(`${n}: switch runs ${results[n].map((r) => r.switchRuns.join(",")).join(" / ")}`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
