// Following playback yields to the user: for 4 s after they scroll, touch, press or jump, the
// transcript is not moved.
export const FOLLOW_PAUSE_MS = 4000;

let lastInteraction = -Infinity;

export function noteInteraction(now: number = performance.now()): void {
  lastInteraction = now;
}

export const mayFollow = (now: number = performance.now()) => now - lastInteraction >= FOLLOW_PAUSE_MS;

// The line holding t, else the first one that ends at or after it, else the last.
export function lineAt<L extends { startTime: number; endTime: number }>(lines: readonly L[], t: number): L | undefined {
  return lines.find((l) => l.endTime >= t) ?? lines[lines.length - 1];
}
