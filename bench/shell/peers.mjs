// What the browser benches start from: the real local service and the real editor in browser
// mode, each on a port of its own in a scratch home, the service's control API, and the page
// signed in and given a song through the editor's own chooser.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const { chromium } = createRequire(path.join(repo, "frontend", "package.json"))("playwright-core");

export const launchBrowser = (args = []) =>
  chromium.launch({ executablePath: process.env.TESSARO_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", ...args], headless: true });

// ---- the peers --------------------------------------------------------------------------------

export function waitFor(child, pattern, what, limitMs = 60_000) {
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

export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await gone;
  clearTimeout(timer);
}

export async function startCloud(bin, work) {
  mkdirSync(path.join(work, "releases"));
  const data = path.join(work, "data");
  const child = spawn(bin, ["serve", "--data", data, "--releases", path.join(work, "releases")], { stdio: ["ignore", "pipe", "pipe"] });
  const m = await waitFor(child, /^listening (https:\/\/\S+)\n[\s\S]*^admin-token (\S+)$/m, "local service");
  return { url: m[1], adminToken: m[2], ca: path.join(data, "ca.pem"), child };
}

export async function startEditor(bin, cloud, home) {
  const env = { ...process.env, HOME: home, TESSARO_CLOUD_URL: cloud.url, TESSARO_RELEASES_URL: cloud.url, TESSARO_CA_FILE: cloud.ca };
  for (const k of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY", "TESSARO_DEV_BIN", "TESSARO_DEV_PREFIX"]) delete env[k];
  const child = spawn(bin, ["--browser", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const m = await waitFor(child, /^(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/m, "editor address");
  return { url: m[1], child };
}

// The local service's control API, trusting its own CA as the editor does.
export function control(cloud, route, body) {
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

// ---- the page ---------------------------------------------------------------------------------

export async function signIn(context, page, editor) {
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

export async function openSong(page, song) {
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

export function quantile(xs, q) {
  const v = [...xs].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(q * v.length))];
}

// ---- a reviewed song --------------------------------------------------------------------------

// A scratch home with the song made in its Music folder, the service scripted to transcribe it
// as `script` and to review at once, the editor, and a signed-in page with the song open; `run`
// works on that, and everything is stopped and removed afterwards.
export async function withScriptedSong(o, prefix, makeSong, script, run) {
  const work = mkdtempSync(path.join(tmpdir(), prefix));
  const home = path.join(work, "home");
  mkdirSync(path.join(home, "Music"), { recursive: true });
  mkdirSync(path.join(work, "cloud"));
  let cloud = null;
  let editor = null;
  let browser = null;
  try {
    const song = makeSong(path.join(home, "Music"));
    cloud = await startCloud(path.join(o.build, "src", "localcloud", "tessaro-localcloud"), path.join(work, "cloud"));
    editor = await startEditor(path.join(o.build, "src", "tessaro-editor"), cloud, home);
    await control(cloud, "/control/faults", { endpoint: "job", kind: "result", resultText: script.map((w) => w.word).join(" "), words: script });
    await control(cloud, "/control/faults", { endpoint: "review", kind: "delay", delayMs: 1 });
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: o.width, height: o.height } });
    const page = await context.newPage();
    await signIn(context, page, editor);
    await openSong(page, song);
    return await run({ home, song, context, page });
  } finally {
    await browser?.close();
    if (editor) await stop(editor.child);
    if (cloud) await stop(cloud.child);
    rmSync(work, { recursive: true, force: true });
  }
}
