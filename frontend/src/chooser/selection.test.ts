// The chooser list's selection rules, step by step over a list of five entries.
import { describe, expect, it } from "vitest";
import { howFor, pick, type How, type ListPick } from "./selection";

const keys = ["Old", "t1", "t2", "t3", "t4"];
const start: ListPick = { active: 0, anchor: 0, chosen: new Set() };
const run = (steps: [How, number][]) => steps.reduce((s, [how, to]) => pick(s, keys, to, how), start);
const chosenOf = (s: ListPick) => keys.filter((k) => s.chosen.has(k));

describe("chooser selection", () => {
  it.each<[string, [How, number][], string[], number]>([
    ["one entry chosen replaces the others", [["one", 1], ["one", 3]], ["t3"], 3],
    ["a range runs from the anchor down", [["one", 1], ["range", 3]], ["t1", "t2", "t3"], 3],
    ["a range runs from the anchor up", [["one", 3], ["range", 1]], ["t1", "t2", "t3"], 1],
    ["a second range replaces the first, from the same anchor", [["one", 2], ["range", 4], ["range", 0]], ["Old", "t1", "t2"], 0],
    ["a toggle adds one and drops one", [["one", 1], ["toggle", 3], ["toggle", 1]], ["t3"], 1],
    ["a toggle becomes the anchor", [["one", 1], ["toggle", 3], ["range", 4]], ["t3", "t4"], 4],
    ["focus alone moves without choosing; a toggle then adds", [["one", 0], ["focus", 2], ["toggle", 2]], ["Old", "t2"], 2],
    ["past the top stays on the first entry", [["one", 0], ["one", -1]], ["Old"], 0],
    ["past the end stays on the last entry, a range too", [["one", 3], ["range", 9]], ["t3", "t4"], 4],
  ])("%s", (_name, steps, chosen, active) => {
    const s = run(steps);
    expect(chosenOf(s)).toEqual(chosen);
    expect(s.active).toBe(active);
  });

  it("leaves an empty list as it is", () => {
    expect(pick(start, [], 2, "one")).toBe(start);
  });

  it.each<[string, Partial<Parameters<typeof howFor>[0]>, boolean, "click" | "key", How]>([
    ["a click", {}, true, "click", "one"],
    ["Shift+click", { shiftKey: true }, true, "click", "range"],
    ["Ctrl+click", { ctrlKey: true }, true, "click", "toggle"],
    ["⌘+click", { metaKey: true }, true, "click", "toggle"],
    ["Ctrl+Shift+click", { ctrlKey: true, shiftKey: true }, true, "click", "range"],
    ["an arrow", {}, true, "key", "one"],
    ["Shift+arrow", { shiftKey: true }, true, "key", "range"],
    ["Ctrl+arrow", { ctrlKey: true }, true, "key", "focus"],
    ["⌘+arrow", { metaKey: true }, true, "key", "focus"],
    ["Shift+click in a single choice", { shiftKey: true }, false, "click", "focus"],
    ["Ctrl+click in a single choice", { ctrlKey: true }, false, "click", "focus"],
  ])("%s", (_name, mods, multiple, by, how) => {
    expect(howFor({ shiftKey: false, ctrlKey: false, metaKey: false, ...mods }, multiple, by)).toBe(how);
  });
});
