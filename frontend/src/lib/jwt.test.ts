import { describe, expect, it } from "vitest";
import { isTokenValid, needsRefresh, tokenExpiry } from "./jwt";

const b64url = (s: string) =>
  btoa(String.fromCharCode(...new TextEncoder().encode(s)))
    .replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const token = (payload: object | string) =>
  `${b64url('{"alg":"HS256"}')}.${b64url(typeof payload === "string" ? payload : JSON.stringify(payload))}.sig`;

const now = 1_800_000_000;

describe("session refresh decision", () => {
  it.each<[string, string, boolean, boolean]>([
    ["expires in exactly a day", token({ exp: now + 86_400 }), true, true],
    ["expires in a day and a second", token({ exp: now + 86_401 }), true, false],
    ["expires in a minute", token({ exp: now + 60 }), true, true],
    ["already expired", token({ exp: now - 1 }), false, false],
    ["expires now", token({ exp: now }), false, false],
    ["no exp", token({ sub: "u1" }), false, false],
    ["exp as text", token({ exp: String(now + 60) }), false, false],
    ["payload not JSON", token("not json"), false, false],
    ["not a token", "garbage", false, false],
    ["empty", "", false, false],
  ])("%s", (_name, t, valid, refresh) => {
    expect(isTokenValid(t, now)).toBe(valid);
    expect(needsRefresh(t, now)).toBe(refresh);
  });

  it("reads a payload with characters outside Latin-1", () => {
    expect(tokenExpiry(token(`{"name":"Zoë ✓","exp":${now}}`))).toBe(now);
  });
});
