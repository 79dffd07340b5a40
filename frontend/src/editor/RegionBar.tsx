// Under the waveform: marking manual regions from the playback position, and the active
// region's effect, preview and removal. One line at every window size: where the bar is narrow
// the buttons with an icon show the icon alone (editor.css), their text kept as their name and in
// their tooltip.
import { Eraser, Play, Trash2, X } from "lucide-react";
import { clock } from "../lib/limits";
import { soundLabel } from "../lib/sounds";
import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { cancelMark, clearRegions, deleteRegion, markEnd, markStart, setRegionEffect } from "../stores/regions";
import { useSounds } from "../stores/sounds";
import { Button } from "../ui/Button";
import { Select } from "../ui/Select";
import { Tooltip } from "../ui/Tooltip";
import { effectOptions } from "../lib/effects";

const Label = ({ children }: { children: string }) => <span className="regionbar__label">{children}</span>;

export function RegionBar() {
  const busy = useMessages((s) => s.busy);
  const regions = useEditor((s) => s.regions);
  const activeId = useEditor((s) => s.activeRegionId);
  const pendingStart = useEditor((s) => s.pendingStart);
  const defaultEffect = useEditor((s) => s.defaultRegionEffect);
  const scratch = useSounds((s) => soundLabel(s.library, s.chosenId));
  const active = regions.find((r) => r.id === activeId) ?? null;
  return (
    <div className="regionbar" role="group" aria-label="Manual regions" data-testid="region-bar">
      {pendingStart === null ? (
        <Tooltip content="Mark the current playback position as the region start">
          <Button size="sm" disabled={busy} onClick={markStart}>
            Set start
          </Button>
        </Tooltip>
      ) : (
        <>
          <span className="small num regionbar__pending" data-testid="region-pending">
            Start {clock(pendingStart)}
          </span>
          <Tooltip content="Mark the current playback position as the region end">
            <Button size="sm" variant="primary" disabled={busy} onClick={markEnd}>
              Set end
            </Button>
          </Tooltip>
          <Tooltip content="Cancel">
            <Button size="sm" variant="ghost" className="regionbar__fold regionbar__fold--first" disabled={busy} onClick={cancelMark}>
              <X size={12} aria-hidden />
              <Label>Cancel</Label>
            </Button>
          </Tooltip>
        </>
      )}
      <span className="small muted num" data-testid="region-count">
        Manual regions: {regions.length}
      </span>
      {active && (
        <>
          <span className="small num regionbar__active" data-testid="region-active">
            Active {clock(active.start)}–{clock(active.end)}
          </span>
          <Select
            label="Effect for the active region"
            value={active.effect || defaultEffect}
            disabled={busy}
            options={effectOptions(scratch, "absent")}
            onValueChange={setRegionEffect}
          />
          <Tooltip content="Play region">
            <Button size="sm" className="regionbar__fold" disabled={busy} onClick={() => void usePlayer.getState().playRegion(active)}>
              <Play size={12} aria-hidden />
              <Label>Play region</Label>
            </Button>
          </Tooltip>
          <Tooltip content="Delete region">
            <Button size="sm" variant="ghost" className="regionbar__fold" disabled={busy} onClick={deleteRegion}>
              <Trash2 size={12} aria-hidden />
              <Label>Delete region</Label>
            </Button>
          </Tooltip>
        </>
      )}
      <span className="actionbar__spacer" />
      {regions.length > 0 && (
        <Tooltip content="Remove every manual region">
          <Button size="sm" variant="ghost" className="regionbar__fold regionbar__fold--first" disabled={busy} onClick={clearRegions}>
            <Eraser size={12} aria-hidden />
            <Label>Clear manual regions</Label>
          </Button>
        </Tooltip>
      )}
    </div>
  );
}
