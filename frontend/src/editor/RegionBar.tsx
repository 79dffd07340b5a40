// Under the waveform: marking manual regions from the playback position, and the active
// region's effect, preview and removal.
import { Play, Trash2 } from "lucide-react";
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
          <Button size="sm" variant="ghost" disabled={busy} onClick={cancelMark}>
            Cancel
          </Button>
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
          <Button size="sm" disabled={busy} onClick={() => void usePlayer.getState().playRegion(active)}>
            <Play size={12} aria-hidden />
            Play region
          </Button>
          <Button size="sm" variant="ghost" disabled={busy} onClick={deleteRegion}>
            <Trash2 size={12} aria-hidden />
            Delete region
          </Button>
        </>
      )}
      <span className="actionbar__spacer" />
      {regions.length > 0 && (
        <Tooltip content="Remove every manual region">
          <Button size="sm" variant="ghost" disabled={busy} onClick={clearRegions}>
            Clear manual regions
          </Button>
        </Tooltip>
      )}
    </div>
  );
}
