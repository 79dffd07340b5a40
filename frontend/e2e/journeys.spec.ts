// The user's journeys through the frame, the sign-in and the account panel, in browser mode
// against the real editor and the real local service.
import type { BrowserContext, Page } from "@playwright/test";
import { methodId } from "../src/bridge/fnv";
import { OFFERED_VERSION } from "./services";
import { capture, expect, test, type Editor } from "./editor";

const bridgeCall = (page: Page, name: string, args: unknown[] = []) =>
  page.evaluate(([id, a]) => window.__tessaro.call(id as number, a as unknown[]), [methodId(name), args] as const);

// Goes through the local provider's consent page in the tab the interface opens.
async function consent(context: BrowserContext, page: Page, decision: "Continue" | "Cancel") {
  const opened = context.waitForEvent("page");
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const tab = await opened;
  await tab.waitForURL(/\/oauth2\/authorize\?/);
  await tab.getByRole("button", { name: decision }).click();
  await expect(tab.getByText("You can close this window")).toBeVisible();
  await tab.close();
}

async function signIn(context: BrowserContext, page: Page, editor: Editor) {
  await page.goto(editor.url);
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  await consent(context, page, "Continue");
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
}

async function openSettings(page: Page) {
  await page.getByTestId("account-button").click();
  await page.getByRole("tab", { name: "Settings" }).click();
}

// Journeys share one editor and one service; a slow machine gets time for the real work.
test.describe.configure({ mode: "serial", timeout: 180_000 });

test("sign in through the consent page, stay signed in across a reload, sign out", async ({ context, page, editor }) => {
  await page.goto(editor.url);
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  await expect(page.getByRole("heading", { name: "Welcome to Tessaro Editor" })).toBeVisible();
  await capture(page, "signin");

  await consent(context, page, "Continue");
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
  // The plan and its balance from the service's billing record.
  await expect(page.getByTestId("plan-badge")).toHaveText("Local");
  await expect(page.getByTestId("header-songs")).toHaveText(/^\d+ of \d+ songs left today$/);
  await expect(page.getByTestId("account-button")).toHaveAccessibleName(/^Account: /);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tessaro_auth") ?? "{}"));
  expect(stored.token).toMatch(/^[\w-]+\.[\w-]+\.[\w-]+$/);
  expect(stored.record.email).toBe("local@tessaro.localhost");
  await capture(page, "welcome");

  await page.reload();
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
  await expect(page.getByTestId("plan-badge")).toHaveText("Local");

  await page.getByTestId("account-button").click();
  await page.getByRole("button", { name: "Sign Out" }).click();
  await expect(page.getByTestId("signin-screen")).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem("tessaro_auth"))).toBeNull();
  await page.reload();
  await expect(page.getByTestId("signin-screen")).toBeVisible();
});

test("a denied consent shows the provider's error and stays signed out", async ({ context, page, editor }) => {
  await page.goto(editor.url);
  await consent(context, page, "Cancel");
  await expect(page.getByTestId("signin-error")).toHaveText("OAuth2 redirect error or missing code: access_denied");
  await expect(page.getByRole("button", { name: "Continue with Google" })).toBeEnabled();
  await capture(page, "signin-denied");
});

test("the account panel shows the service's billing and usage after a real transcription", async ({ context, page, editor, cloud }) => {
  await signIn(context, page, editor);
  const before = await page.getByTestId("header-songs").textContent();
  // A real job through the bridge, as the editor screen will run it.
  const song = `${editor.home}/Music/Short Song.mp3`;
  await bridgeCall(page, "TranscribeWithTessaro", [song, cloud.apiKey, cloud.url, 10]);
  await page.reload(); // the start-up billing load picks up the new usage
  await expect(page.getByTestId("header-songs")).not.toHaveText(before!);

  await page.getByTestId("account-button").click();
  const panel = page.getByRole("dialog");
  await expect(panel.getByTestId("plan-card")).toContainText("Local Plan");
  await expect(panel.getByTestId("plan-card")).toContainText("Active");
  await expect(panel.getByTestId("plan-card")).toContainText("Resets daily");
  await expect(panel.getByTestId("stat-files")).toHaveText("1");
  await capture(page, "account-tab");

  await panel.getByRole("tab", { name: "Usage" }).click();
  await expect(panel.getByTestId("usage-list")).toContainText("Short Song.mp3");
  await expect(panel.getByTestId("usage-list")).toContainText(/3s/);
  await capture(page, "usage-tab");

  await panel.getByRole("tab", { name: "Billing" }).click();
  await expect(panel.getByTestId("billing-plan")).toContainText("Local");
  await expect(panel.getByTestId("billing-allowance")).toContainText(/songs per day/);
  await capture(page, "billing-tab");
  // The billing page of the product web site, which the service serves, opens in a new tab.
  const opened = context.waitForEvent("page");
  await panel.getByRole("button", { name: "Change your plan or billing on the Tessaro website" }).click();
  const site = await opened;
  await site.waitForURL(/\/account\?tab=billing$/);
  await expect(site.getByRole("heading", { name: "Billing" })).toBeVisible();
  await site.close();

  // The tab is remembered while the application runs; Escape closes the panel.
  await page.keyboard.press("Escape");
  await expect(panel).toBeHidden();
  // The focus is back on the button that opened the panel; opened again, it starts on its tab.
  await expect(page.getByTestId("account-button")).toBeFocused();
  await page.getByTestId("account-button").click();
  await expect(page.getByRole("tab", { name: "Billing" })).toHaveAttribute("aria-selected", "true");
  await expect(page.getByRole("tab", { name: "Billing" })).toBeFocused();
});

test("AI review and the output format persist in the backend and local storage", async ({ context, page, editor }) => {
  await signIn(context, page, editor);
  await openSettings(page);
  const ai = page.getByRole("checkbox", { name: "On", exact: true });
  await expect(ai).toBeEnabled();
  const wasOn = (await ai.getAttribute("aria-checked")) === "true";
  await ai.click();
  await expect(ai).toHaveAttribute("aria-checked", String(!wasOn));
  await expect(ai).toBeEnabled();
  expect(await bridgeCall(page, "GetAISettings")).toEqual({ enabled: !wasOn });

  await page.getByRole("button", { name: "Opus" }).click();
  await expect(page.getByRole("button", { name: "Opus" })).toHaveAttribute("aria-pressed", "true");
  expect(await page.evaluate(() => localStorage.getItem("tessaro_output_format"))).toBe("opus");
  expect(await bridgeCall(page, "GetConfig")).toMatchObject({ outputFormat: "opus", fastTranscription: true });

  await page.getByRole("checkbox", { name: "Add a filename suffix" }).click();
  await page.getByLabel("Suffix", { exact: true }).fill(" (clean)");
  await expect(page.getByTestId("suffix-preview")).toHaveText("Five Girls (clean).opus");
  await page.getByLabel("Suffix", { exact: true }).fill("a:b");
  await expect(page.getByTestId("suffix-error")).toHaveText("Remove filename characters such as /, \\, :, ?, or *.");
  await page.getByLabel("Suffix", { exact: true }).fill("_edited");
  await expect(page.getByTestId("ffmpeg-status")).toContainText("FFmpeg");
  await expect(page.getByTestId("version-line")).toHaveText("Version v1.2.31");
  await capture(page, "settings-tab");

  await page.reload();
  await openSettings(page);
  await expect(page.getByRole("checkbox", { name: "On", exact: true })).toHaveAttribute("aria-checked", String(!wasOn));
  await expect(page.getByRole("button", { name: "Opus" })).toHaveAttribute("aria-pressed", "true");
  await expect(page.getByTestId("suffix-preview")).toHaveText("Five Girls_edited.opus");

  const support = context.waitForEvent("page");
  await page.getByRole("button", { name: "Open Support" }).click();
  const supportTab = await support;
  await supportTab.waitForURL(/\/support$/);
  await expect(supportTab.getByRole("heading", { name: "Support" })).toBeVisible();
  await supportTab.close();

  // The word list came from the service; a refresh saves the editor's cache.
  await expect(page.getByTestId("word-count")).not.toHaveText("0");
  await page.getByRole("button", { name: "Refresh", exact: true }).click();
  await expect(page.getByText("Database refreshed successfully")).toBeVisible();

  await page.getByRole("button", { name: "MP3" }).click();
  await expect(page.getByRole("button", { name: "MP3" })).toHaveAttribute("aria-pressed", "true");
});

test("an update offered by the desktop manifest shows the header button", async ({ context, page, editor }) => {
  await signIn(context, page, editor);
  const button = page.getByTestId("update-button");
  await expect(button).toHaveText("Update available");
  await expect(button).toHaveAccessibleName(`Update available. Download Tessaro ${OFFERED_VERSION}`);
  await capture(page, "update-available");
  const opened = context.waitForEvent("page");
  await button.click();
  const tab = await opened;
  await tab.waitForURL(new RegExp(`/desktop/${OFFERED_VERSION}/tessaro-editor-linux-amd64\\.tar\\.gz$`));
  await tab.close();

  // With the start-up check off nothing is asked at start, but a check by hand still works.
  await openSettings(page);
  await page.getByRole("checkbox", { name: "Check for updates on startup" }).click();
  await page.reload();
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
  await expect(page.getByTestId("update-button")).toHaveCount(0);
  await openSettings(page);
  await page.getByRole("button", { name: "Check for updates" }).click();
  await expect(page.getByRole("button", { name: `Download ${OFFERED_VERSION}` })).toBeVisible();
  await expect(page.getByTestId("update-button")).toBeVisible();
});

test("the batch tool installs from Settings, and the next start finds it current", async ({ context, page, editor }) => {
  await signIn(context, page, editor);
  await openSettings(page);
  const card = page.getByTestId("cli-card");
  await card.getByRole("button", { name: /^(Install Tessaro CLI|Reinstall \/ Update)$/ }).click();
  // The release the service offers is the build's own tool; it is checked and run before it is kept.
  await expect(card.getByTestId("cli-state")).toHaveText("Installed", { timeout: 120_000 });
  await expect(card.getByTestId("cli-version")).toHaveText(/^cli-v\d+\.\d+\.\d+ \(.+\)$/);
  await expect(card.getByTestId("cli-install-error")).toHaveCount(0);
  await capture(page, "cli-installed");

  // At start the interface asks for an update of the installed tool: the same release, so
  // nothing changes and nothing is logged as skipped.
  await page.reload();
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
  await openSettings(page);
  await expect(page.getByTestId("cli-card").getByTestId("cli-state")).toHaveText("Installed");
  // The same question again, answered once the start-up one has been (a refusal, such as an
  // unknown method, comes back at once).
  expect(await bridgeCall(page, "UpdateInstalledCLI")).toBeNull();
  expect(editor.output()).not.toContain("[cli] Startup update skipped");
});

test("offline shows the offline screen, and the frame returns with the network", async ({ context, page, editor, guard }) => {
  await signIn(context, page, editor);
  // The browser reports each request it may not make while offline.
  guard.allow(/ERR_INTERNET_DISCONNECTED|Failed to load resource/);
  await context.setOffline(true);
  await expect(page.getByTestId("offline-screen")).toBeVisible();
  await expect(page.getByRole("heading", { name: "You’re currently offline" })).toBeVisible();
  await capture(page, "offline");
  await context.setOffline(false);
  await expect(page.getByTestId("welcome-screen")).toBeVisible();
});

test("opening a song goes through the in-page chooser, by keyboard", async ({ context, page, editor }) => {
  await signIn(context, page, editor);
  const chooser = page.getByRole("dialog", { name: "Select Audio File" });
  // Escape cancels: nothing changes.
  await page.getByTestId("drop-target").click();
  await expect(chooser).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(chooser).toBeHidden();
  await expect(page.getByTestId("welcome-screen")).toBeVisible();

  await page.keyboard.press("Control+o");
  await expect(chooser).toBeVisible();
  await expect(chooser.getByRole("textbox", { name: "Folder" })).toHaveValue(editor.home);
  const list = chooser.getByRole("listbox", { name: "Folder contents" });
  await expect(list.getByRole("option", { name: "Music" })).toBeVisible();
  await capture(page, "chooser");

  await list.focus();
  // Typing a name's first letters moves to it; Enter opens the folder. In Music: Album, then
  // the song (notes.txt is not an audio file and stays hidden).
  await page.keyboard.type("mu");
  await page.keyboard.press("Enter");
  await expect(chooser.getByRole("textbox", { name: "Folder" })).toHaveValue(`${editor.home}/Music`);
  await expect(list.getByRole("option")).toHaveText(["Album", "Short Song.mp3"]);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await expect(chooser).toBeHidden();
  await expect(page.getByTestId("header-file")).toHaveText(/Short Song\.mp3/);
  await expect(page.getByTestId("editor")).toBeVisible();
});
