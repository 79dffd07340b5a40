// The real peers of the journeys: `tessaro-localcloud` on a free port with a fresh data folder
// and a release folder that offers a newer desktop version and the batch tool the build packed,
// and `tessaro-editor --browser` pointed at it, with a home folder that holds a short
// synthesised song.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export interface Cloud {
  url: string;
  dataDir: string;
  apiKey: string;
  adminToken: string;
}

export interface EditorProcess {
  url: string; // http://127.0.0.1:N/?token=T
  origin: string;
  token: string;
  home: string;
  output: () => string;
}

export const OFFERED_VERSION = "v1.3.0";

const root = path.resolve(process.cwd(), "..");
export const editorBin = process.env.TESSARO_EDITOR ?? path.join(root, "build/src/tessaro-editor");
export const cloudBin = process.env.TESSARO_LOCALCLOUD ?? path.join(root, "build/src/localcloud/tessaro-localcloud");

function waitForLines(child: ChildProcess, pattern: RegExp, what: string, out: { text: string }): Promise<RegExpMatchArray> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what}:\n${out.text}`)), 60_000);
    const check = () => {
      const m = out.text.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout!.on("data", (d) => {
      out.text += d.toString();
      check();
    });
    child.stderr!.on("data", (d) => (out.text += d.toString()));
    child.on("exit", (code) => reject(new Error(`${what}: exited with ${code}:\n${out.text}`)));
  });
}

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return; // gone already, killed or not
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await gone;
}

export async function startCloud(): Promise<{ cloud: Cloud; stop: () => Promise<void> }> {
  const work = mkdtempSync(path.join(tmpdir(), "tessaro-e2e-cloud-"));
  const releases = path.join(work, "releases");
  mkdirSync(path.join(releases, "desktop", "latest"), { recursive: true });
  writeFileSync(
    path.join(releases, "desktop", "latest", "manifest.json"),
    JSON.stringify({ version: OFFERED_VERSION, released_at: "2026-12-01T00:00:00Z" }),
  );
  // The build's release folder lies beside the service's program folder.
  const built = path.resolve(path.dirname(cloudBin), "..", "..", "releases");
  if (existsSync(built))
    for (const name of readdirSync(built)) if (/^tessaro-.*\.tar\.gz(\.json)?$/.test(name)) copyFileSync(path.join(built, name), path.join(releases, name));
  const dataDir = path.join(work, "data");
  const child = spawn(cloudBin, ["serve", "--data", dataDir, "--releases", releases], { stdio: ["ignore", "pipe", "pipe"] });
  const out = { text: "" };
  const m = await waitForLines(child, /^listening (https:\/\/\S+)\n[\s\S]*^admin-token (\S+)$/m, "local service", out);
  const apiKey = execFileSync(cloudBin, ["key", "--data", dataDir]).toString().trim();
  return {
    cloud: { url: m[1], dataDir, apiKey, adminToken: m[2] },
    stop: async () => {
      await stopChild(child);
      rmSync(work, { recursive: true, force: true });
    },
  };
}

export interface EditorOptions {
  // A home of an earlier run, kept when this one stops: its settings and remembered port.
  home?: string;
  // Without --port, as a user starts it: the port of the last run when it is free.
  rememberPort?: boolean;
}

// `env` adds to or replaces the editor's environment (a machine without FFmpeg, for instance).
export async function startEditor(
  cloud: Cloud,
  extraEnv: NodeJS.ProcessEnv = {},
  options: EditorOptions = {},
): Promise<{ editor: EditorProcess; stop: () => Promise<void>; kill: () => Promise<void> }> {
  const home = options.home ?? mkdtempSync(path.join(tmpdir(), "tessaro-e2e-home-"));
  if (!options.home) {
    mkdirSync(path.join(home, "Music", "Album"), { recursive: true });
    writeFileSync(path.join(home, "Music", "notes.txt"), "not a song\n");
    // Three seconds of a tone: enough for a real transcription job, cheap to make and to run.
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-q:a", "9",
                            path.join(home, "Music", "Short Song.mp3")]);
  }
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    TESSARO_TEST_METHODS: "1",
    TESSARO_CLOUD_URL: cloud.url,
    TESSARO_RELEASES_URL: cloud.url,
    TESSARO_CA_FILE: path.join(cloud.dataDir, "ca.pem"),
    ...extraEnv,
  };
  // Every folder of the user's (the batch tool's install folder among them) in the home above.
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LOCALAPPDATA", "TESSARO_DEV_BIN", "TESSARO_DEV_PREFIX"]) delete env[name];
  delete env.DISPLAY; // a machine without a desktop: no native dialogs, no system browser
  delete env.WAYLAND_DISPLAY;
  const args = options.rememberPort ? ["--browser"] : ["--browser", "--port", "0"];
  const child = spawn(editorBin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { text: "" };
  const m = await waitForLines(child, /^(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/m, "editor URL", out);
  const parsed = new URL(m[1]);
  return {
    editor: { url: m[1], origin: parsed.origin, token: parsed.searchParams.get("token")!, home, output: () => out.text },
    stop: async () => {
      await stopChild(child);
      if (!options.home) rmSync(home, { recursive: true, force: true });
    },
    // Gone at once, as after a crash; the home stays for the next run.
    kill: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGKILL");
      await gone;
    },
  };
}
