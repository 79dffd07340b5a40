// Starts `tessaro-editor --browser` for a test worker and hands out its URL.
import { test as base } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export interface Editor {
  url: string; // http://127.0.0.1:N/?token=T
  origin: string;
  token: string;
  output: () => string;
}

const editorBin = process.env.TESSARO_EDITOR ?? path.resolve(process.cwd(), "../build/src/tessaro-editor");

async function startEditor(): Promise<{ editor: Editor; stop: () => Promise<void> }> {
  const home = mkdtempSync(path.join(tmpdir(), "tessaro-e2e-"));
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, TESSARO_TEST_METHODS: "1" };
  delete env.DISPLAY; // no native dialogs: a browser-mode machine without a desktop
  delete env.WAYLAND_DISPLAY;
  const child: ChildProcess = spawn(editorBin, ["--browser", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stderr!.on("data", (d) => (out += d.toString()));
  const url = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no URL from the editor:\n${out}`)), 30_000);
    child.stdout!.on("data", (d) => {
      out += d.toString();
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`editor exited with ${code}:\n${out}`)));
  });
  const parsed = new URL(url);
  const editor = { url, origin: parsed.origin, token: parsed.searchParams.get("token")!, output: () => out };
  const stop = async () => {
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    await gone;
    rmSync(home, { recursive: true, force: true });
  };
  return { editor, stop };
}

export const test = base.extend<object, { editor: Editor }>({
  editor: [
    async ({}, use) => {
      const { editor, stop } = await startEditor();
      await use(editor);
      await stop();
    },
    { scope: "worker" },
  ],
});

export { expect } from "@playwright/test";
