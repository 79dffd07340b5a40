// "My Sounds": the user's own replacement clips — import, choose, preview, volume, remove, and
// apply to the selection.
import { useEffect, useRef } from "react";
import { ChevronDown, ChevronUp, Play, Square } from "lucide-react";
import { chosenSound, volumePercent } from "../lib/sounds";
import { useSounds } from "../stores/sounds";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { Select } from "../ui/Select";
import { Slider } from "../ui/Slider";

function RemoveConfirm({ disabled }: { disabled: boolean }) {
  const open = useSounds((s) => s.confirmRemove);
  const s = useSounds.getState;
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => s().setConfirmRemove(o)}
      title="Remove this sound?"
      description="Existing edits will use the built-in scratch."
      footer={
        <>
          <Button variant="ghost" onClick={() => s().setConfirmRemove(false)}>
            Keep sound
          </Button>
          <Button variant="danger" disabled={disabled} onClick={() => void s().remove()}>
            Remove sound
          </Button>
        </>
      }
    >
      {null}
    </Dialog>
  );
}

export function SoundPanel({ disabled, hasSelection, onApply }: { disabled: boolean; hasSelection: boolean; onApply: () => void }) {
  const library = useSounds((s) => s.library);
  const chosenId = useSounds((s) => s.chosenId);
  const volume = useSounds((s) => s.volume);
  const working = useSounds((s) => s.working);
  const error = useSounds((s) => s.error);
  const notice = useSounds((s) => s.notice);
  const previewing = useSounds((s) => s.previewing);
  const open = useSounds((s) => s.panelOpen);
  const s = useSounds.getState;
  const chosen = chosenSound(library, chosenId);
  const off = disabled || working;

  useEffect(() => {
    void s().load();
    return () => s().stopPreview();
  }, [s]);
  useEffect(() => {
    if (disabled) s().stopPreview();
  }, [disabled, s]);

  const toggle = () => s().setPanelOpen(!open);
  const toggleButton = useRef<HTMLButtonElement>(null);
  // Open, it lies over the transcript; Escape folds it and gives the focus back.
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "Escape" || !open || s().confirmRemove) return;
    e.stopPropagation();
    s().setPanelOpen(false);
    toggleButton.current?.focus();
  };

  return (
    <section className={["sounds", open ? "is-open" : ""].join(" ")} aria-labelledby="sounds-title" data-testid="sound-panel" onKeyDown={onKeyDown}>
      <div className="sounds__head">
        <h2 id="sounds-title">My Sounds</h2>
        <span className="muted small sounds__using" data-testid="sound-using">
          {chosen ? `Using: ${chosen.name}` : "Your own censor clips"}
        </span>
        <span className="actionbar__spacer" />
        <Button ref={toggleButton} variant="ghost" size="sm" aria-expanded={open} aria-controls="sounds-body" aria-label={open ? "Collapse My Sounds" : "Expand My Sounds"} onClick={toggle}>
          {open ? <ChevronUp size={14} aria-hidden /> : <ChevronDown size={14} aria-hidden />}
        </Button>
      </div>
      {open && (
        <div id="sounds-body" className="sounds__body">
          <p className="muted small">Add a scratch, horn, or DJ drop. Clips stay on this computer. Import up to 20 MB; we keep the first 10 seconds.</p>
          <div className="sounds__row">
            <span className="small">Replacement sound</span>
            <Select
              label="Replacement sound"
              value={chosen ? chosenId : "builtin"}
              disabled={off}
              options={[{ value: "builtin", label: "Built-in scratch" }, ...library.map((x) => ({ value: x.id, label: x.name }))]}
              onValueChange={(v) => s().choose(v === "builtin" ? "" : v)}
            />
            <Button size="sm" disabled={off} busy={working} onClick={() => void s().importSound()}>
              {working ? "Working…" : "+ Import sound"}
            </Button>
          </div>
          {chosen && (
            <>
              <div className="sounds__row">
                <Button size="sm" disabled={off} onClick={() => void s().togglePreview()}>
                  {previewing ? <Square size={12} aria-hidden /> : <Play size={12} aria-hidden />}
                  {previewing ? "Stop preview" : "Preview"}
                </Button>
                <label className="sounds__volume">
                  <span className="small">Volume</span>
                  <Slider
                    label="Replacement sound volume"
                    valueText={`${volumePercent(volume)} percent`}
                    value={volume}
                    min={0}
                    max={1}
                    step={0.05}
                    disabled={off}
                    onValueChange={(v) => s().setVolume(v)}
                  />
                  <span className="small num sounds__pct">{volumePercent(volume)}%</span>
                </label>
                <span className="actionbar__spacer" />
                <Button size="sm" variant="ghost" disabled={off} onClick={() => s().setConfirmRemove(true)}>
                  Remove…
                </Button>
                <Button size="sm" variant="primary" disabled={off || !hasSelection} onClick={onApply}>
                  Use for selection
                </Button>
              </div>
              <p className="muted small">
                One replacement sound per export. All Scratch / My Sound edits use the sound chosen here, including manual regions. Long clips are
                trimmed; short clips loop to cover the word. Other effects keep their own sound.
              </p>
              {!hasSelection && <p className="small sounds__hint">Select words in the transcript or a manual region to apply this sound.</p>}
            </>
          )}
          {library.length === 0 && !working && <p className="muted small">Your library is empty. Import a short audio clip to get started.</p>}
          {error && (
            <p className="small sounds__error" role="alert">
              {error}
            </p>
          )}
          {notice && (
            <p className="small sounds__notice" role="status">
              {notice}
            </p>
          )}
        </div>
      )}
      <RemoveConfirm disabled={off} />
    </section>
  );
}
