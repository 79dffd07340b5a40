import { describe, expect, it } from "vitest";
import {
  creditsAsSongs,
  hasLiveListening,
  isLowBalance,
  itemSongs,
  longestSongLabel,
  longestSongMinutes,
  mapSubscription,
  percentLeft,
  songsInAllowance,
  songsLabel,
  songsLeft,
  songsUsed,
  type Subscription,
} from "./plan";

describe("plan numbers", () => {
  it.each<[string, Subscription, number, number, string, number]>([
    // name, subscription, songs left, allowance, label, percent
    ["daily plan over its limit", { dailySongsLimit: 3, dailySongsUsed: 5 }, 0, 3, "0 of 3 songs left today", 0],
    ["daily plan part used", { dailySongsLimit: 4, dailySongsUsed: 1, songsRemaining: 99 }, 3, 4, "3 of 4 songs left today", 75],
    ["songs counted by the service", { songsRemaining: 7, songsTotal: 10, creditsRemaining: 0 }, 7, 10, "7 songs left", 70],
    ["songs from credits", { creditsRemaining: 250, creditsTotal: 840 }, 2, 10, "2 songs left", 20],
    ["nothing known", {}, 0, 0, "0 songs left", 0],
    ["zero daily limit is not daily", { dailySongsLimit: 0, dailySongsUsed: 2, creditsRemaining: 84, creditsTotal: 84 }, 1, 1, "1 songs left", 100],
  ])("%s", (_name, sub, left, total, label, pct) => {
    expect(songsLeft(sub)).toBe(left);
    expect(songsInAllowance(sub)).toBe(total);
    expect(songsLabel(sub)).toBe(label);
    expect(percentLeft(sub)).toBe(pct);
  });

  it.each([
    [168, "2"],
    [126, "1.5"],
    [100, "1.2"],
    [0, "0"],
    [84 * 1234, "1,234"],
  ])("%d credits show as %s songs", (credits, shown) => {
    expect(creditsAsSongs(credits, "en-US")).toBe(shown);
  });

  it.each<[Subscription, boolean]>([
    [{ tier: "free", creditsRemaining: 69 }, true],
    [{ tier: "free", creditsRemaining: 70 }, false],
    [{ tier: "pro", creditsRemaining: 0 }, false],
    [{ tier: "free" }, false],
  ])("low balance %j → %s", (sub, low) => expect(isLowBalance(sub)).toBe(low));

  it.each<[unknown, number, string | null]>([
    [12.9, 12, "Songs up to 12 minutes"],
    [0, 0, null],
    [-3, 0, null],
    [Infinity, 0, null],
    ["10", 0, null],
    [undefined, 0, null],
  ])("longest song %s → %d", (minutes, floored, label) => {
    const sub = mapSubscription({ maxSongMinutes: minutes });
    expect(longestSongMinutes(sub)).toBe(floored);
    expect(longestSongLabel(sub)).toBe(label);
  });

  it("shows a paused subscription as active and drops fields of the wrong type", () => {
    expect(mapSubscription({ status: "paused", tier: "pro", creditsRemaining: "12" })).toMatchObject({
      status: "active",
      tier: "pro",
      creditsRemaining: undefined,
    });
    expect(mapSubscription(null)).toEqual(mapSubscription({}));
  });
});

describe("songs used agree with the songs left", () => {
  // A daily plan charges a song per transcription, whatever credits the service writes beside it.
  const items = [
    { creditsUsed: 3, cached: false },
    { creditsUsed: 1, cached: false },
    { creditsUsed: 0, cached: true },
  ];
  it.each<[string, Subscription | null, string, string[]]>([
    ["daily plan", { dailySongsLimit: 100, dailySongsUsed: 2 }, "2", ["1", "1", "0"]],
    ["credit plan", { creditsRemaining: 840, creditsTotal: 840 }, "0", ["0", "0", "0"]],
    ["no subscription yet", null, "0", ["0", "0", "0"]],
  ])("%s", (_name, sub, total, each) => {
    expect(songsUsed(items, sub, "en-US")).toBe(total);
    expect(items.map((u) => itemSongs(u, sub, "en-US"))).toEqual(each);
  });
  it("a credit plan counts 84 credits a song", () => {
    expect(songsUsed([{ creditsUsed: 84, cached: false }, { creditsUsed: 42, cached: false }], {}, "en-US")).toBe("1.5");
  });

  it.each<[string, Subscription | null, boolean]>([
    ["an allowance", { liveMinutesUsed: 30, liveMinutesLimit: 120 }, true],
    ["an allowance used up", { liveMinutesUsed: 120, liveMinutesLimit: 120 }, true],
    ["no allowance", { liveMinutesUsed: 0, liveMinutesLimit: 0 }, false],
    ["no live fields", {}, false],
    ["no subscription", null, false],
  ])("live listening shown with %s: %s", (_name, sub, shown) => expect(hasLiveListening(sub)).toBe(shown));
});
