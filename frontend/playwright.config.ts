import { defineConfig } from "@playwright/test";

// Browser mode end to end, in Debian's Chromium (no browser is ever downloaded).
export default defineConfig({
  testDir: "e2e",
  workers: 1,
  timeout: 60_000,
  retries: 0,
  reporter: [["list"], ["json", { outputFile: "test-results/results.json" }]],
  use: {
    browserName: "chromium",
    headless: true,
    launchOptions: {
      executablePath: process.env.TESSARO_CHROMIUM ?? "/usr/bin/chromium",
      args: ["--no-sandbox"],
    },
  },
});
