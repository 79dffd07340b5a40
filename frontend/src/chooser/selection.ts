// The chooser list's selection, as file managers keep it: a click or an arrow chooses one entry,
// Shift extends from the anchor, Ctrl (⌘ on macOS) with a click adds or drops one and with an
// arrow moves the focus alone. A list that chooses one entry only moves its focus: the focused
// entry is the choice.

export type How = "one" | "range" | "toggle" | "focus";

export interface ListPick {
  active: number; // the focused entry
  anchor: number; // where a Shift range starts
  chosen: ReadonlySet<string>;
}

export interface Modifiers {
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export function howFor(mods: Modifiers, multiple: boolean, by: "click" | "key"): How {
  if (!multiple) return "focus";
  if (mods.shiftKey) return "range";
  if (mods.ctrlKey || mods.metaKey) return by === "click" ? "toggle" : "focus";
  return "one";
}

// The selection after acting on entry `to` of `keys` (the entries in list order); `to` is kept
// inside the list, so an arrow past either end stays on the end.
export function pick(s: ListPick, keys: readonly string[], to: number, how: How): ListPick {
  if (keys.length === 0) return s;
  const within = (i: number) => Math.max(0, Math.min(keys.length - 1, i));
  const i = within(to);
  switch (how) {
    case "focus":
      return { ...s, active: i };
    case "one":
      return { active: i, anchor: i, chosen: new Set([keys[i]]) };
    case "toggle": {
      const chosen = new Set(s.chosen);
      if (!chosen.delete(keys[i])) chosen.add(keys[i]);
      return { active: i, anchor: i, chosen };
    }
    case "range": {
      const anchor = within(s.anchor);
      return { active: i, anchor, chosen: new Set(keys.slice(Math.min(anchor, i), Math.max(anchor, i) + 1)) };
    }
  }
}
