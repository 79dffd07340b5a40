// The options of the next run, scrolling on their own above the start and abort button.
import { useId } from "react";
import { useShallow } from "zustand/react/shallow";
import { FolderOpen, Play, Square } from "lucide-react";
import { Button } from "../ui/Button";
import { Checkbox } from "../ui/Checkbox";
import { Select } from "../ui/Select";
import { Slider } from "../ui/Slider";
import { Switch } from "../ui/Switch";
import { MAX_CONCURRENCY, effectHelp, effectOptions, effectiveEffect, filesLabel, runAllowed } from "../lib/batch";
import { useBatch } from "../stores/batch";
import { useCli } from "../stores/cli";

function SwitchRow({ label, help, checked, onChange, disabled }: { label: string; help: string; checked: boolean; onChange: (v: boolean) => void; disabled: boolean }) {
  const id = useId();
  return (
    <div className="switch-row">
      <div className="switch-row__text">
        <label htmlFor={id} className="switch-row__label">
          {label}
        </label>
        <span id={`${id}-help`} className="muted small">
          {help}
        </span>
      </div>
      <Switch id={id} checked={checked} onCheckedChange={onChange} disabled={disabled} describedBy={`${id}-help`} />
    </div>
  );
}

export function BatchOptions() {
  const s = useBatch(
    useShallow((b) => ({
      files: b.files,
      outputDir: b.outputDir,
      concurrency: b.concurrency,
      effect: b.effect,
      flagAlcohol: b.flagAlcohol,
      dryRun: b.dryRun,
      deleteSource: b.deleteSource,
      availability: b.availability,
      status: b.status,
      update: b.update,
      browseOutputDir: b.browseOutputDir,
      checkAvailability: b.checkAvailability,
      start: b.start,
      abort: b.abort,
    })),
  );
  const cliInstalled = useCli((c) => c.installed === true);
  const running = s.status === "running";
  const effective = effectiveEffect(s.effect, s.availability);
  const help = effectHelp(effective, s.availability);
  const ids = useId();
  const canStart = s.files.length > 0 && cliInstalled && runAllowed(effective, s.availability);
  return (
    <section className="batch-panel batch-panel--options" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`} className="section-title">
        Options
      </h2>
      {/* While a run goes on every field is disabled: the list itself then takes the focus, so
          that the keys still scroll it. */}
      <div className="batch-options__fields" role="group" aria-labelledby={`${ids}-title`} tabIndex={running ? 0 : undefined}>
        <div className="field">
          <label htmlFor={`${ids}-out`}>Output Directory</label>
          <div className="field__row">
            <input
              id={`${ids}-out`}
              className="input mono-input"
              spellCheck={false}
              placeholder="Default: same as input files"
              value={s.outputDir}
              disabled={running}
              onChange={(e) => s.update({ outputDir: e.target.value })}
            />
            <Button size="md" onClick={() => void s.browseOutputDir()} disabled={running}>
              <FolderOpen size={14} aria-hidden /> Browse
            </Button>
          </div>
        </div>
        <div className="field">
          <span className="label" id={`${ids}-conc`}>
            Concurrency: <span className="num">{s.concurrency}</span> (max {MAX_CONCURRENCY})
          </span>
          <Slider label="Concurrency" min={1} max={MAX_CONCURRENCY} step={1} value={s.concurrency} disabled={running} onValueChange={(v) => s.update({ concurrency: v })} />
        </div>
        <div className="field">
          <span className="label" id={`${ids}-effect`}>
            Effect
          </span>
          <Select
            label="Effect"
            value={effective}
            options={effectOptions(s.availability, effective)}
            disabled={running}
            description={help ? `${ids}-effect-help` : undefined}
            onValueChange={(v) => s.update({ effect: v })}
          />
          {help && (
            <p id={`${ids}-effect-help`} className="muted small effect-help" data-testid="effect-help">
              {help.text}
              {help.retry && (
                <>
                  {" "}
                  <Button variant="ghost" size="sm" className="inline-btn" onClick={() => void s.checkAvailability()}>
                    Retry check
                  </Button>
                </>
              )}
            </p>
          )}
        </div>
        <Checkbox label="Flag alcohol references" checked={s.flagAlcohol} disabled={running} onCheckedChange={(v) => s.update({ flagAlcohol: v })} />
        <SwitchRow label="Dry run" help="Detect profanity without writing audio output." checked={s.dryRun} disabled={running} onChange={(v) => s.update({ dryRun: v })} />
        <SwitchRow
          label="Delete source after processing"
          help="Remove the unedited file once editing is complete."
          checked={s.deleteSource}
          disabled={running}
          onChange={(v) => s.update({ deleteSource: v })}
        />
      </div>
      <div className="batch-start">
        {running ? (
          <Button variant="danger" size="lg" onClick={() => void s.abort()} data-testid="batch-abort">
            <Square size={14} aria-hidden /> Abort Batch
          </Button>
        ) : (
          <Button variant="primary" size="lg" disabled={!canStart} onClick={() => void s.start()} data-testid="batch-start">
            <Play size={14} aria-hidden /> Start Batch
          </Button>
        )}
        <span className="muted num" data-testid="batch-file-count">
          {filesLabel(s.files.length)}
        </span>
      </div>
    </section>
  );
}
