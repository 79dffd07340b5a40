// What a user can stop or is kept from starting: a song dropped while signed out is refused,
// a sign-in whose consent tab was closed can be given up, and a long render stops on the
// overlay's Cancel without writing anything.
import { execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import path from "node:path";
import { capture, expect, test } from "./editor";
import { word } from "./sound";
import { bridgeCall, fault, signIn } from "./songs";

test.describe.configure({ mode: "serial", timeout: 180_000 });
test.use({ peers: "leaving" });

const emitDrop = (page: import("@playwright/test").Page, paths: string[]) =>
  bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", paths]);

function song(home: string, name: string, seconds: number): string {
  const out = path.join(home, "Music", name);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=330:duration=${seconds}`, "-ac", "1", "-b:a", "32k", out]);
  return out;
}

test("a song dropped on the sign-in screen is refused, and a sign-in whose tab was closed can be cancelled", async ({ context, page, editor }) => {
  const dropped = song(editor.home, "Dropped Early.mp3", 4);
  await page.goto(editor.url);
  const gate = page.getByTestId("signin-screen");
  await expect(gate).toBeVisible();

  // The window's drop hook, then a drop on the page as a browser makes it.
  await emitDrop(page, [dropped]);
  await expect(page.getByTestId("status-message")).toHaveText("Sign in first, then drop your song again.");
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(2048)], "Dropped Early.mp3", { type: "audio/mpeg" }));
    document.querySelector("[data-testid=signin-screen]")!.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForTimeout(1500);
  await expect(gate).toBeVisible();
  await expect(page.getByTestId("welcome-screen")).toHaveCount(0);
  await expect(page.getByTestId("transcript")).toHaveCount(0);
  await capture(page, "signin-drop-refused");

  // The consent tab closed unanswered: Cancel gives the button back.
  const opened = context.waitForEvent("page");
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const tab = await opened;
  await tab.waitForURL(/\/oauth2\/authorize\?/);
  await tab.close();
  await expect(page.getByRole("button", { name: "Signing in..." })).toBeDisabled();
  await page.getByTestId("signin-cancel").click();
  await expect(page.getByRole("button", { name: "Continue with Google" })).toBeEnabled();
  await expect(page.getByTestId("signin-error")).toHaveText("");
  await expect(page.getByTestId("signin-cancel")).toHaveCount(0);

  // Signed in and out again: the drop hook, wired since, still refuses on the sign-in screen.
  await signIn(context, page, editor);
  await page.getByTestId("account-button").or(page.getByRole("button", { name: /^Account: / })).first().click();
  await page.getByRole("button", { name: "Sign Out" }).click();
  await expect(gate).toBeVisible();
  await emitDrop(page, [dropped]);
  await expect(page.getByTestId("status-message")).toHaveText("Sign in first, then drop your song again.");
  await page.waitForTimeout(1500);
  await expect(gate).toBeVisible();
});

test("the processing overlay's Cancel stops a long render and writes no file", async ({ context, page, editor, cloud }) => {
  const long = song(editor.home, "Long Render.mp3", 330);
  const sung = "one two three four";
  const words = sung.split(" ").map((w, i) => ({ word: w, start: 1 + i, end: 1.5 + i, confidence: 0.9 }));
  await fault(cloud, { endpoint: "job", kind: "result", resultText: sung, words });
  await signIn(context, page, editor);
  await emitDrop(page, [long]);
  await expect(word(page, "two")).toBeVisible({ timeout: 90_000 });
  await expect(page.getByTestId("ai-banner")).not.toHaveAttribute("data-status", "analyzing", { timeout: 60_000 });
  await word(page, "two").click();
  await expect(word(page, "two")).toHaveAttribute("aria-pressed", "true");
  await page.getByRole("combobox", { name: "Effect for two" }).click();
  await page.getByRole("option", { name: "Beep", exact: true }).click();

  await page.getByTestId("process").click();
  const chooser = page.getByRole("dialog", { name: "Save Edited Audio" });
  await chooser.getByRole("textbox", { name: "File name" }).fill("Long Render cancelled.mp3");
  await chooser.getByRole("button", { name: "Save", exact: true }).click();
  const overlay = page.getByTestId("processing-overlay");
  await expect(overlay).toBeVisible();
  // The page behind the overlay is inert; its Cancel is reached from the keyboard, and the focus
  // comes back to Process after.
  const behind = (testId: string) => page.getByTestId(testId).evaluate((el) => el.closest("[inert]") !== null);
  expect(await behind("process")).toBe(true);
  expect(await behind("account-button")).toBe(true);
  expect(await behind("processing-cancel")).toBe(false);
  await page.keyboard.press("Tab");
  await expect(overlay.getByRole("button", { name: "Cancel" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(overlay).toBeHidden({ timeout: 30_000 });
  await expect(page.locator("[inert]")).toHaveCount(0);
  await expect(page.getByTestId("process")).toBeFocused();
  await expect(page.getByTestId("status-message")).toHaveText("Export cancelled. No file was written.");
  await expect(page.getByRole("dialog", { name: "Processing Complete!" })).toHaveCount(0);
  await expect(page.getByText(/context canceled/)).toHaveCount(0);
  // The save dialog opened in the song's folder; nothing but the song is there.
  const written = [editor.home, path.dirname(long)].flatMap((d) => readdirSync(d)).filter((n) => n.includes("Long Render"));
  expect(written).toEqual(["Long Render.mp3"]);
  await capture(page, "export-cancelled");
});
