import { describe, expect, it } from "vitest";
import { asSentence, normalizeError, showInFolderFailure, signInErrorText, splitErrorCode, withPrefix } from "./errors";
import { matchUpgradeHint, upgradeHint } from "./upgrade";

describe("error normalisation", () => {
  it.each<[unknown, string]>([
    [new Error("Error: Error: timeout"), "timeout"],
    ["error:ERROR :  disk full ", "disk full"],
    [{ message: "from an object" }, "from an object"],
    ["", "Unknown error"],
    [new Error("Error:"), "Unknown error"],
    [null, "Unknown error"],
    [42, "42"],
    ["Renderer Error: kept inside", "Renderer Error: kept inside"],
  ])("%j → %s", (err, shown) => expect(normalizeError(err)).toBe(shown));
});

describe("Error [ddd]: split", () => {
  it.each([
    ["Error [429]: rate limit exceeded", "429", "rate limit exceeded"],
    ["Error [500]:boom", "500", "boom"],
    ["Error [42]: two digits", null, "Error [42]: two digits"],
    ["Error [4291]: four digits", null, "Error [4291]: four digits"],
    ["plain text", null, "plain text"],
  ])("%s", (message, code, text) => expect(splitErrorCode(message)).toEqual({ code, text }));
});

describe("upgrade hints", () => {
  it.each([
    ["Error [429]: rate limit exceeded", "Upgrade for more transcriptions"],
    ["You are out of credits", "Upgrade for more songs"],
    ["OUT OF SONGS", "Upgrade for more songs"],
    ["not enough balance", "Upgrade for more songs"],
    ["Insufficient credits", "Upgrade for more songs"],
    ["needs more credits or minutes", "Upgrade for more songs"],
    ["DAILY_SONG_LIMIT reached", "Upgrade for more songs"],
    ["daily-song-limit", "Upgrade for more songs"],
    ["SONG_TOO_LONG", "Upgrade for more songs"],
    ["upgrade for more songs today", "Upgrade for more songs"],
    ["Tessaro is busy right now", "Upgrade for more transcription access"],
    ["too many concurrent jobs", "Upgrade for more transcription access"],
    ["rate limit, and out of credits", "Upgrade for more transcriptions"],
    ["daily  song limit", null],
    ["file not found", null],
  ])("%s → %s", (message, label) => expect(matchUpgradeHint(message)).toBe(label));

  it("only free users get a button", () => {
    expect(upgradeHint("rate limit exceeded", "free")).toBe("Upgrade for more transcriptions");
    expect(upgradeHint("rate limit exceeded", "pro")).toBeNull();
    expect(upgradeHint("rate limit exceeded", undefined)).toBeNull();
  });
});

describe("sign-in error text", () => {
  const recordApiError = (response: object, originalError?: unknown) =>
    Object.assign(new Error("Something went wrong."), { name: "ClientResponseError 400", response, originalError });

  it.each<[string, unknown, string]>([
    [
      "per-field messages joined",
      recordApiError({ message: "Failed.", data: { code: { message: "Bad code." }, provider: { message: "Bad provider." } } }),
      "Bad code. Bad provider.",
    ],
    ["the API's message", recordApiError({ message: "Failed to authenticate.", data: {} }), "Failed to authenticate."],
    [
      "a wrapped failure's own text",
      recordApiError({}, recordApiError({}, new Error("OAuth2 redirect error or missing code: access_denied"))),
      "OAuth2 redirect error or missing code: access_denied",
    ],
    ["another error", new Error("State parameters don't match."), "State parameters don't match."],
    ["anything else", { nothing: true }, "Unexpected error, please try again."],
  ])("%s", (_name, err, shown) => expect(signInErrorText(err)).toBe(shown));
});

describe("joining messages", () => {
  it.each([
    ["AI returned an invalid word range.", "AI returned an invalid word range."],
    ["Request timed out", "Request timed out."],
    ["Is the key right?  ", "Is the key right?"],
    ["Stopped!", "Stopped!"],
    ["Waiting…", "Waiting…"],
  ])("asSentence(%j) is %j", (text, want) => {
    expect(asSentence(text)).toBe(want);
  });

  it.each([
    ["Failed to load audio: ", "Failed to load audio: Audio loading timed out (Code: 4)", "Failed to load audio: Audio loading timed out (Code: 4)"],
    ["Failed to load audio: ", "Audio loading timed out", "Failed to load audio: Audio loading timed out"],
    ["Failed to load audio: ", "failed to load audio: x", "Failed to load audio: failed to load audio: x"],
  ])("withPrefix(%j, %j) is %j", (prefix, text, want) => {
    expect(withPrefix(prefix, text)).toBe(want);
  });
});

describe("Show in Folder failure", () => {
  it("says what failed and where the file is", () => {
    expect(showInFolderFailure("/m/a (clean).mp3", new Error("error showing file: exec: \"xdg-open\": not found"))).toBe(
      'The folder could not be opened: error showing file: exec: "xdg-open": not found. The edited file is saved at /m/a (clean).mp3',
    );
  });
});
