// Feedback and FFmpeg help: a message sent from the editor is stored in the local service as
// the user's record, and an editor on a machine without FFmpeg explains how to install it.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { capture, expect, test } from "./editor";
import { startEditor } from "./services";
import { bridgeCall, clearFaults, fault, signIn } from "./songs";
import { serviceRequest } from "./trust";

test.describe.configure({ mode: "serial", timeout: 180_000 });
test.use({ peers: "help" });

const drop = (page: import("@playwright/test").Page, paths: string[]) =>
  bridgeCall(page, "main.App.TestEmit" as unknown as number, ["files:dropped", paths]);

test("feedback from the editor is stored as the user's record, cut to 5000 characters", async ({ context, page, editor, cloud }) => {
  await fault(cloud, { endpoint: "job", kind: "result", resultText: "hello there", words: [{ word: "hello", start: 0.5, end: 1, confidence: 0.9 }, { word: "there", start: 1.2, end: 1.8, confidence: 0.9 }] });
  await signIn(context, page, editor);
  await drop(page, [path.join(editor.home, "Music", "Short Song.mp3")]);
  await expect(page.getByTestId("transcript").getByRole("button", { name: /^hello/ })).toBeVisible({ timeout: 60_000 });
  await clearFaults(cloud);

  await page.getByTestId("give-feedback").click();
  const form = page.getByRole("dialog", { name: "Give Feedback" });
  await expect(form).toContainText("Tell us what’s working, what’s not, or what you want next.");
  const send = form.getByRole("button", { name: "Send" });
  const text = form.getByRole("textbox", { name: "Your feedback" });
  await text.fill("    ");
  await expect(send).toBeDisabled();
  const long = `The waveform is lovely. ${"x".repeat(5990)}`;
  await text.fill(long);
  await expect(form.getByTestId("feedback-count")).toHaveText(`${long.length}/5000`);
  await capture(page, "feedback-form");
  await send.click();
  await expect(form.getByText("Thanks — feedback sent.")).toBeVisible();
  await expect(form).toBeHidden();

  // Read back through the record API as the signed-in user.
  const auth = await page.evaluate(() => JSON.parse(localStorage.getItem("tessaro_auth") ?? "{}") as { token: string; record: { id: string } });
  const res = await serviceRequest(cloud, "/api/collections/feedback/records", { headers: { Authorization: auth.token } });
  expect(res.status).toBe(200);
  const items = JSON.parse(res.text).items as Record<string, unknown>[];
  expect(items).toHaveLength(1);
  expect(items[0]).toMatchObject({ user: auth.record.id, message: long.slice(0, 5000), screen: "editor", platform: "linux", build_type: expect.any(String) });
  expect(items[0].arch).toBeTruthy();
  expect(items[0].metadata).toMatchObject({ app: { selectedService: "tessaro" }, client: { locale: expect.any(String) } });
});

test("without FFmpeg, a failed export opens the install help for this platform", async ({ context, page, cloud }) => {
  const { editor, stop } = await startEditor(cloud, { FFMPEG_PATH: "/nowhere/ffmpeg", PATH: "/nowhere" });
  try {
    const song = path.join(editor.home, "Music", "Silent Song.wav");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=3", song]);
    await fault(cloud, { endpoint: "job", kind: "result", resultText: "one two", words: [{ word: "one", start: 0.5, end: 1, confidence: 0.9 }, { word: "two", start: 1.5, end: 2, confidence: 0.9 }] });
    await signIn(context, page, editor);
    await drop(page, [song]);
    const help = page.getByRole("dialog", { name: "FFmpeg Required" });
    const one = page.getByTestId("transcript").getByRole("button", { name: /^one/ });
    await expect(one).toBeVisible({ timeout: 60_000 });
    await one.click();
    await page.getByRole("combobox", { name: "Effect for one" }).click();
    await page.getByRole("option", { name: "Beep", exact: true }).click();
    await page.getByTestId("process").click();
    const chooser = page.getByRole("dialog", { name: "Save Edited Audio" });
    await chooser.getByRole("button", { name: "Save", exact: true }).click();
    await expect(help).toBeVisible({ timeout: 60_000 });
    await expect(page.getByTestId("error-banner")).toContainText(/ffmpeg not found/i);
    await expect(help.getByRole("heading", { level: 3 }).first()).toHaveText("Linux (apt)");
    await expect(help).toContainText("sudo apt install ffmpeg");
    await expect(help.getByTestId("ffhelp-error")).toContainText(/Current error: .*ffmpeg not found/i);
    await capture(page, "ffmpeg-help");
    await help.locator("footer").getByRole("button", { name: "Close" }).click();
    await expect(help).toBeHidden();
  } finally {
    await clearFaults(cloud);
    // The page leaves first: an editor stopped under an open page is reported by the page,
    // which is another journey's subject.
    await page.goto("about:blank").catch(() => {});
    await stop();
  }
});
