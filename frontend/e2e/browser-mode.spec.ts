import { expect, test } from "./editor";
import { methodId } from "../src/bridge/fnv";

type Tessaro = {
  call: (m: number | string, a: unknown[], o?: { signal?: AbortSignal }) => Promise<unknown> & { cancel(): void };
  on: (name: string, fn: (d: unknown) => void) => () => void;
};
declare global {
  interface Window {
    __tessaro: Tessaro;
  }
}

test("the token URL opens the interface, which reads the backend by id", async ({ page, editor }) => {
  await page.goto(editor.url);
  await expect(page).toHaveURL(`${editor.origin}/`); // the token left the address bar for a cookie
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  const out = await page.evaluate(
    async ([infoId, ffmpegId]) => ({
      info: (await window.__tessaro.call(infoId, [])) as { version: string },
      ffmpeg: (await window.__tessaro.call(ffmpegId, [])) as { path: string },
      config: (window as unknown as { __TESSARO_CONFIG__: { cloudUrl: string; directCloudUrl: string } }).__TESSARO_CONFIG__,
    }),
    [methodId("GetAppInfo"), methodId("FfmpegStatus")],
  );
  expect(out.info.version).toBe("v1.2.31");
  expect(out.ffmpeg.path).toContain("/usr/bin/ffmpeg");
  // The page reaches the cloud through the editor's own origin; the backend keeps its address.
  expect(out.config.cloudUrl).toBe(`${editor.origin}/cloud`);
  expect(out.config.directCloudUrl).toMatch(/^https:\/\/127\.0\.0\.1:\d+$/);
});

test("calls by id and by name reach the same method; failures reject with their text", async ({ page, editor }) => {
  await page.goto(editor.url);
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  const out = await page.evaluate(
    async ([greetId]) => {
      const t = window.__tessaro;
      const byId = await t.call(greetId, ["Ann"]);
      const byName = await t.call("main.App.Greet", ["Ann"]);
      const fail = await t.call("main.App.TestFail", ["Failed to start batch: \"x\" gone"]).catch((e: Error) => [e.name, e.message]);
      const count = await t.call("main.App.WriteLog", []).catch((e: Error) => e.message);
      return { byId, byName, fail, count };
    },
    [methodId("Greet")],
  );
  expect(out.byId).toBe("Hello Ann, It's show time!");
  expect(out.byName).toBe(out.byId);
  expect(out.fail).toEqual(["BridgeError", 'Failed to start batch: "x" gone']);
  expect(out.count).toContain("expected 1 arguments, got 0");
});

test("events arrive through Server-Sent Events, and unsubscribing stops them", async ({ page, editor }) => {
  await page.goto(editor.url);
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  const seen = await page.evaluate(async () => {
    const t = window.__tessaro;
    const got: unknown[] = [];
    let off = () => {};
    const first = new Promise<void>((resolve) => {
      off = t.on("cli:batch:exit", (d) => {
        got.push(d);
        resolve();
      });
    });
    // The stream may still be connecting: emit until the first event is seen.
    for (let i = 0; i < 50 && got.length === 0; i++) {
      await t.call("main.App.TestEmit", ["cli:batch:exit", { code: 3, runId: "run-1" }]);
      await Promise.race([first, new Promise((r) => setTimeout(r, 100))]);
    }
    off();
    await t.call("main.App.TestEmit", ["cli:batch:exit", { code: 4, runId: "run-2" }]);
    await new Promise((r) => setTimeout(r, 300));
    return got;
  });
  expect(seen[0]).toEqual({ code: 3, runId: "run-1" });
  expect(seen.every((d) => (d as { runId: string }).runId === "run-1")).toBe(true);
});

test("a pending call is cancelled by its id and by an abort signal", async ({ page, editor }) => {
  await page.goto(editor.url);
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  const out = await page.evaluate(async () => {
    const t = window.__tessaro;
    const started = Date.now();
    const p = t.call("main.App.TestWait", [30]);
    setTimeout(() => p.cancel(), 200);
    const byId = await p.then(() => "resolved", (e: Error) => e.message);
    const ctl = new AbortController();
    const q = t.call("main.App.TestWait", [30], { signal: ctl.signal });
    setTimeout(() => ctl.abort(), 200);
    const bySignal = await q.then(() => "resolved", (e: Error) => e.message);
    const other = await t.call("main.App.TestWait", [0.05]);
    return { byId, bySignal, other, ms: Date.now() - started };
  });
  expect(out).toMatchObject({ byId: "context canceled", bySignal: "context canceled", other: "waited" });
  expect(out.ms).toBeLessThan(20_000);
});

test("requests without the token or from another origin are refused", async ({ page, playwright, editor, guard }) => {
  // The foreign page's forged request is blocked, and the browser says so on its console.
  guard.allow(/blocked by CORS policy|net::ERR_FAILED/);
  const api = await playwright.request.newContext();
  const body = { callId: "x", method: "main.App.WriteLog", args: ["forged-call"] };
  expect((await api.post(`${editor.origin}/bridge/call`, { data: body })).status()).toBe(401);
  expect((await api.get(`${editor.origin}/bridge/events`)).status()).toBe(401);
  const foreign = await api.post(`${editor.origin}/bridge/call`, {
    data: body,
    headers: { "X-Tessaro-Token": editor.token, Origin: "http://evil.example" },
  });
  expect(foreign.status()).toBe(403);
  const scripted = await api.post(`${editor.origin}/bridge/call`, {
    data: { ...body, args: ["scripted-call"] },
    headers: { "X-Tessaro-Token": editor.token },
  });
  expect(await scripted.json()).toEqual({ result: null });
  await api.dispose();

  // A page of another site in the same browser, after the user opened the editor, cannot call it.
  await page.goto(editor.url);
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  await page.route("http://evil.example/", (route) =>
    route.fulfill({ contentType: "text/html", body: "<html><body>elsewhere</body></html>" }),
  );
  await page.goto("http://evil.example/");
  await page.evaluate(async (origin) => {
    const forged = JSON.stringify({ callId: "y", method: "main.App.WriteLog", args: ["forged-from-page"] });
    await fetch(`${origin}/bridge/call`, { method: "POST", mode: "no-cors", credentials: "include", body: forged }).catch(() => {});
  }, editor.origin);
  await page.waitForTimeout(300);
  expect(editor.output()).toContain("[frontend] scripted-call");
  expect(editor.output()).not.toContain("forged-call");
  expect(editor.output()).not.toContain("forged-from-page");
});
