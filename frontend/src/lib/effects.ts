// The effects as the user meets them: one name, one colour and one number key each, the same
// in the transcript, the sidebar, the region bar, the waveform and "Effect for all…". The
// order is the number keys' order.
export interface Effect {
  action: string;
  label: string; // "scratch" is named by the chosen sound instead (soundLabel)
  key: string; // the number key that chooses it
  colour: string; // a CSS custom property from tokens.css; the name is always beside it
}

export const EFFECTS: readonly Effect[] = [
  { action: "mute", label: "Mute", key: "1", colour: "--fx-mute" },
  { action: "scratch", label: "Scratch", key: "2", colour: "--fx-scratch" },
  { action: "reverse", label: "Reverse", key: "3", colour: "--fx-reverse" },
  { action: "repeat", label: "Repeat", key: "4", colour: "--fx-repeat" },
  { action: "beep", label: "Beep", key: "5", colour: "--fx-beep" },
  { action: "white_noise", label: "White Noise", key: "6", colour: "--fx-noise" },
  { action: "lowpass", label: "Filter Out", key: "7", colour: "--fx-filter" },
  { action: "instrumental", label: "Instrumental", key: "8", colour: "--fx-instrumental" },
];

// Any other action renders as a mute, so it is shown as one.
export const effectOf = (action: string | undefined): Effect => EFFECTS.find((e) => e.action === action) ?? EFFECTS[0];

export const effectLabel = (action: string | undefined, sound: string): string => {
  const e = effectOf(action);
  return e.action === "scratch" ? sound : e.label;
};

// The effect a number key chooses, or null for any other key.
export const effectForKey = (key: string): Effect | null => EFFECTS.find((e) => e.key === key) ?? null;

// Options for a selector: every effect, "instrumental" only where it applies.
export function effectOptions(sound: string, instrumental: "enabled" | "disabled" | "absent") {
  return EFFECTS.filter((e) => e.action !== "instrumental" || instrumental !== "absent").map((e) => ({
    value: e.action,
    label: e.action === "scratch" ? sound : e.label,
    disabled: e.action === "instrumental" && instrumental === "disabled",
    colour: e.colour,
  }));
}
