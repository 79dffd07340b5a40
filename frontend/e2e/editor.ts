// Worker-wide peers (the local service and the editor in browser mode) and, for every test, a
// page that fails the test on any console error or unhandled rejection.
import { test as base, expect, type Page } from "@playwright/test";
import AxeBuilder from "@axe-core/playwright";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startCloud, startEditor, type Cloud, type EditorProcess } from "./services";

export type Editor = EditorProcess;

export const screenshotDir = path.resolve(process.env.TESSARO_SCREENSHOTS ?? "screenshots");

interface PageGuard {
  // Console errors matching these are expected in this test (the browser reports a network it
  // was told to lose, for instance).
  allow: (pattern: RegExp) => void;
}

// A file that sets its own `peers` (test.use) runs in a worker of its own, with its own
// service and editor: counters and caches that one file fills do not leak into another.
export const test = base.extend<{ guard: PageGuard }, { peers: string; cloud: Cloud; editor: Editor }>({
  peers: ["shared", { scope: "worker", option: true }],
  cloud: [
    async ({}, use) => {
      const { cloud, stop } = await startCloud();
      await use(cloud);
      await stop();
    },
    { scope: "worker" },
  ],
  editor: [
    async ({ cloud }, use) => {
      const { editor, stop } = await startEditor(cloud);
      await use(editor);
      await stop();
    },
    { scope: "worker" },
  ],
  guard: [
    async ({ page }, use) => {
      const problems: string[] = [];
      const allowed: RegExp[] = [];
      page.on("console", (m) => {
        if (m.type() === "error" && !allowed.some((a) => a.test(m.text()))) problems.push(`console error: ${m.text()} (${m.location().url})`);
      });
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      await use({ allow: (p) => allowed.push(p) });
      expect(problems, "the page logged errors").toEqual([]);
    },
    { auto: true },
  ],
});

// No serious or critical accessibility violation on what the page shows now.
export async function expectAccessible(page: Page, what: string): Promise<void> {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  expect(bad, `accessibility of ${what}`).toEqual([]);
}

// The screen at both window sizes, kept for people to look at; then axe on it.
export async function capture(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  const original = page.viewportSize();
  for (const [w, h] of [
    [1280, 800],
    [1024, 768],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(250); // animations of drawers and dialogs end
    await page.screenshot({ path: path.join(screenshotDir, `${name}-${w}x${h}.png`) });
  }
  if (original) await page.setViewportSize(original);
  await expectAccessible(page, name);
}

export { expect };
