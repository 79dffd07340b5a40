// Manual regions: marked from the playback position with "Set start" and "Set end", one of
// them active at a time with its own effect. Every operation is ignored while busy; each change
// of the regions is a step of the undo history.
import { regionFrom } from "../lib/render";
import { player } from "../player/audioPlayer";
import { useEditor } from "./editor";
import { editStep } from "./history";
import { useMessages } from "./messages";
import { usePlayer } from "./player";

const busy = () => useMessages.getState().busy;

// Where playback stands now: the element's own clock is finer than the position it reports.
function playbackPosition(): number {
  const t = player().media.currentTime;
  return Number.isFinite(t) && t > 0 ? t : usePlayer.getState().position;
}

export function createRegion(a: number, b: number, now = Date.now(), random: () => number = Math.random): void {
  if (busy()) return;
  const e = useEditor.getState();
  const region = regionFrom(e.regions, a, b, e.defaultRegionEffect, now, random);
  if (region) editStep(() => useEditor.setState({ regions: [...e.regions, region], activeRegionId: region.id }));
}

export function markStart(): void {
  if (busy()) return;
  useEditor.setState({ pendingStart: playbackPosition(), pendingEnd: null });
}

export function markEnd(): void {
  const start = useEditor.getState().pendingStart;
  if (busy() || start === null) return;
  const end = playbackPosition();
  useEditor.setState({ pendingStart: null, pendingEnd: null });
  createRegion(start, end);
}

export function cancelMark(): void {
  if (busy()) return;
  useEditor.setState({ pendingStart: null, pendingEnd: null });
}

export function setActiveRegion(id: string | null): void {
  if (busy()) return;
  if (useEditor.getState().activeRegionId !== id) useEditor.setState({ activeRegionId: id });
}

// The active region takes the effect, and new regions take it from now on.
export function setRegionEffect(effect: string): void {
  const e = useEditor.getState();
  if (busy() || !e.activeRegionId) return;
  editStep(() =>
    useEditor.setState({
      regions: e.regions.map((r) => (r.id === e.activeRegionId ? { ...r, effect } : r)),
      defaultRegionEffect: effect,
    }),
  );
}

export function deleteRegion(): void {
  const e = useEditor.getState();
  if (busy() || !e.activeRegionId) return;
  editStep(() =>
    useEditor.setState({
      regions: e.regions.filter((r) => r.id !== e.activeRegionId),
      activeRegionId: null,
      pendingStart: null,
      pendingEnd: null,
    }),
  );
}

export function clearRegions(): void {
  if (busy()) return;
  editStep(() => useEditor.setState({ regions: [], activeRegionId: null, pendingStart: null, pendingEnd: null }));
}
