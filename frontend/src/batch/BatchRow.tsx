// One file of the run: its state, stage, results or failure, its player and its detections.
import { memo, type KeyboardEvent } from "react";
import { ChevronDown, ChevronRight, CircleCheck, CircleDashed, CircleX, Clock, LoaderCircle, Pause, Play, RotateCcw } from "lucide-react";
import { Button } from "../ui/Button";
import { Slider } from "../ui/Slider";
import { Tooltip } from "../ui/Tooltip";
import { UpgradeButton } from "../app/UpgradeButton";
import {
  aiStatusLabel,
  errorView,
  editedLabel,
  flaggedParts,
  occurrencesLabel,
  stageLine,
  waitingText,
  type BatchRow as Row,
  type RowStatus,
} from "../lib/batch";
import { baseName } from "../lib/format";
import { clock } from "../lib/limits";
import { instrumentalNote } from "../lib/render";
import { useRowPlayer } from "../stores/rowPlayer";

const ICONS: Record<RowStatus, { icon: typeof Clock; label: string }> = {
  pending: { icon: CircleDashed, label: "Pending" },
  queued: { icon: Clock, label: "Queued" },
  processing: { icon: LoaderCircle, label: "Processing" },
  done: { icon: CircleCheck, label: "Done" },
  error: { icon: CircleX, label: "Failed" },
};

function RowPlayer({ row }: { row: Row }) {
  const current = useRowPlayer((p) => p.row === row.index);
  const position = useRowPlayer((p) => (p.row === row.index ? p.position : 0));
  const duration = useRowPlayer((p) => (p.row === row.index ? p.duration : null));
  const seek = useRowPlayer((p) => p.seek);
  if (!current || duration === null || row.status !== "done") return null;
  return (
    <div className="row-player" data-testid="row-player">
      <span className="num small muted">{clock(position)}</span>
      <Slider label={`Seek in ${baseName(row.file)}`} min={0} max={duration} step={0.01} value={Math.min(position, duration)} onValueChange={seek} />
      <span className="num small muted">{clock(duration)}</span>
    </div>
  );
}

function Detections({ row, onToggle }: { row: Row; onToggle: () => void }) {
  const words = row.flaggedWords ?? [];
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onToggle();
    }
  };
  return (
    <div className="detections">
      <div
        role="button"
        tabIndex={0}
        className="detections__toggle"
        aria-expanded={row.expanded === true}
        onClick={onToggle}
        onKeyDown={onKey}
      >
        {row.expanded ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        {row.expanded ? occurrencesLabel(words.length) : "Click to view detections"}
      </div>
      {row.expanded && (
        <ul className="detections__list">
          {words.map((w, i) => {
            const p = flaggedParts(w);
            return (
              <li key={i}>
                <span className="detections__word">{p.word}</span>{" "}
                <span className="num muted">{p.times}</span>
                {p.extras.map((x) => (
                  <span key={x} className="muted">
                    {" · "}
                    {x}
                  </span>
                ))}
                {p.aiReason && <span className="detections__ai"> AI: {p.aiReason}</span>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export const BatchRowView = memo(function BatchRowView({
  row,
  running,
  canRetry,
  onRetry,
  onPlay,
  onToggle,
}: {
  row: Row;
  running: boolean;
  canRetry: boolean;
  onRetry: (index: number) => void;
  onPlay: (row: Row) => void;
  onToggle: (index: number) => void;
}) {
  const playing = useRowPlayer((p) => p.row === row.index && p.state === "playing");
  const { icon: Icon, label } = ICONS[row.status];
  const stage = stageLine(row);
  const waiting = waitingText(row);
  const ai = row.status === "done" ? aiStatusLabel(row.aiStatus) : null;
  const err = row.status === "error" ? errorView(row) : null;
  const name = baseName(row.file) || `File ${row.index}`;
  return (
    <li className={`batch-row batch-row--${row.status}`} data-testid="batch-row" data-status={row.status} aria-label={`${name}: ${label}`}>
      <Icon size={16} className={`batch-row__icon${row.status === "processing" ? " spinner" : ""}`} aria-hidden />
      <div className="batch-row__body">
        <div className="batch-row__line">
          <span className="batch-row__name" title={row.file}>
            {name}
          </span>
          <span className="sr-only">{label}</span>
          {stage && (
            <span className="batch-row__stage" data-testid="row-stage">
              {stage}
            </span>
          )}
          {waiting && <span className="batch-row__waiting muted small">{waiting}</span>}
        </div>
        {row.instrumentalFallback && (
          <p className="small text-warn">{instrumentalNote(row.instrumentalFallback.count, row.instrumentalFallback.reason)}</p>
        )}
        {ai && (
          <Tooltip content={row.aiError || ai}>
            <p className="small muted batch-row__ai" tabIndex={0}>
              {ai}
              {row.aiStatus === "fallback" && row.aiError && <span className="batch-row__ai-error">{row.aiError}</span>}
            </p>
          </Tooltip>
        )}
        {err && (
          <div className="batch-row__error" data-testid="row-error">
            <p className="small text-danger">
              {err.text}
              {err.upgrade && (
                <>
                  {" — "}
                  <UpgradeButton label="Upgrade for more" />
                </>
              )}
            </p>
            {err.code && <p className="small mono muted">{err.code}</p>}
          </div>
        )}
        {row.status === "done" && (row.flaggedWords?.length ?? 0) > 0 && <Detections row={row} onToggle={() => onToggle(row.index)} />}
        <RowPlayer row={row} />
      </div>
      <div className="batch-row__side">
        {row.status === "done" && (
          <>
            <span className="small muted num" data-testid="row-muted">
              {editedLabel(row.wordsMuted ?? 0, (row.flaggedWords ?? []).map((w) => w.action))}
            </span>
            {row.output && (
              <Button
                variant="ghost"
                size="sm"
                className="icon-only"
                aria-label={`${playing ? "Pause" : "Play"} ${baseName(row.output)}`}
                aria-pressed={playing}
                onClick={() => onPlay(row)}
              >
                {playing ? <Pause size={14} aria-hidden /> : <Play size={14} aria-hidden />}
              </Button>
            )}
          </>
        )}
        {row.status === "error" && !running && (
          <Button size="sm" disabled={!canRetry} onClick={() => onRetry(row.index)}>
            <RotateCcw size={13} aria-hidden /> Retry
          </Button>
        )}
      </div>
    </li>
  );
});
