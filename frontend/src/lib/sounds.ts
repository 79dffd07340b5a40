// The user's replacement sounds as the selectors and the panel name them.
import type { CustomSound } from "../bridge/types";

export const DEFAULT_SOUND_VOLUME = 0.7;

// The chosen sound, or null when none is chosen or it has left the library.
export function chosenSound(library: readonly CustomSound[], id: string): CustomSound | null {
  return id ? (library.find((s) => s.id === id) ?? null) : null;
}

// What the effect selectors call the "scratch" action.
export function soundLabel(library: readonly CustomSound[], id: string): string {
  const s = chosenSound(library, id);
  return s ? `My Sound: ${s.name}` : "Scratch";
}

export const volumePercent = (v: number) => `${Math.round(v * 100)}`;

// Whether the edits would sound different with another sound or volume.
export function usesScratch(
  selection: readonly { action?: string }[],
  regions: readonly { effect?: string }[],
  defaultRegionEffect: string,
): boolean {
  return selection.some((e) => e.action === "scratch") || regions.some((r) => (r.effect || defaultRegionEffect) === "scratch");
}
