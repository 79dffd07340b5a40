// The run: its rows, the retry controls, the elapsed time, the summary and the tool's raw
// output.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { RotateCcw, Timer } from "lucide-react";
import { Button } from "../ui/Button";
import { effectiveEffect, elapsedSeconds, exitLabel, rowList, runAllowed, type BatchRow } from "../lib/batch";
import { clock } from "../lib/limits";
import { useBatch } from "../stores/batch";
import { useRowPlayer } from "../stores/rowPlayer";
import { BatchRowView } from "./BatchRow";

function Elapsed({ start }: { start: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return (
    <span className="batch-elapsed num" data-testid="batch-elapsed" aria-label="Elapsed time">
      <Timer size={14} aria-hidden /> {clock(elapsedSeconds(start, now))}
    </span>
  );
}

export function BatchOutput() {
  const lines = useBatch((s) => s.outputLines);
  if (lines.length === 0) return null;
  return (
    <details className="cli-output" data-testid="cli-output">
      <summary>
        CLI output <span className="muted num">({lines.length} {lines.length === 1 ? "line" : "lines"})</span>
      </summary>
      <pre className="cli-output__lines">{lines.join("\n")}</pre>
    </details>
  );
}

export function BatchProgress() {
  const s = useBatch(
    useShallow((b) => ({
      rows: b.rows,
      status: b.status,
      startTime: b.startTime,
      summary: b.summary,
      exitCode: b.exitCode,
      retryMap: b.retryMap,
      retryCount: b.retryCount,
      effect: b.effect,
      availability: b.availability,
      aborted: b.aborted,
      runEffect: b.runEffect,
    })),
  );
  const retry = useBatch((b) => b.retry);
  const toggle = useBatch((b) => b.toggleExpanded);
  const setNotice = useBatch((b) => b.setNotice);
  const press = useRowPlayer((p) => p.press);
  const rows = useMemo(() => rowList(s.rows), [s.rows]);
  const running = s.status === "running";
  const canRun = runAllowed(effectiveEffect(s.effect, s.availability), s.availability);
  const failed = rows.filter((r) => r.status === "error");
  const finished = rows.filter((r) => r.status === "done" || r.status === "error").length;
  const ended = exitLabel(s.exitCode, s.aborted);

  const onRetry = useCallback((index: number) => void retry([index]), [retry]);
  const onPlay = useCallback(
    (row: BatchRow) => {
      if (!row.output) return;
      press(row.index, row.output).catch((err: unknown) => setNotice(err instanceof Error ? err.message : String(err)));
    },
    [press, setNotice],
  );

  if (rows.length === 0 && !running) {
    return (
      <section className="batch-panel batch-progress batch-progress--empty" aria-label="Progress">
        <p className="muted">Add files and start a batch to see each file’s progress here.</p>
      </section>
    );
  }

  return (
    <section className="batch-panel batch-progress" aria-labelledby="batch-progress-title" data-testid="batch-progress">
      <div className="batch-panel__head">
        <h2 id="batch-progress-title" className="section-title">
          Progress
        </h2>
        <div className="batch-progress__tools">
          {running && s.retryMap && (
            <span className="muted small" data-testid="batch-retrying">
              Retrying {s.retryCount} failed {s.retryCount === 1 ? "file" : "files"}…
            </span>
          )}
          {running && s.startTime !== null && <Elapsed start={s.startTime} />}
          {!running && failed.length > 0 && (
            <Button size="sm" disabled={!canRun} onClick={() => void retry(failed.map((r) => r.index))}>
              <RotateCcw size={13} aria-hidden /> Retry All Failed ({failed.length})
            </Button>
          )}
        </div>
      </div>
      <ul className="batch-rows" aria-label="Files in this run">
        {rows.map((row) => (
          <BatchRowView key={row.index} row={row} running={running} canRetry={canRun} onRetry={onRetry} onPlay={onPlay} onToggle={toggle} />
        ))}
      </ul>
      {s.summary ? (
        <p className="batch-summary" data-testid="batch-summary">
          <span className="text-success num">{s.summary.succeeded} succeeded</span>
          {s.summary.failed > 0 && <span className="text-danger num">{s.summary.failed} failed</span>}
          <span className="num">
            {s.summary.totalWordsMuted} {s.runEffect && s.runEffect !== "mute" ? "words edited" : "words muted"}
          </span>
          {ended && <span className="muted num" data-testid="batch-exit">{ended}</span>}
        </p>
      ) : (
        <p className="batch-summary" data-testid="batch-summary">
          {running ? (
            <span className="num">
              {finished} / {rows.length} complete
            </span>
          ) : (
            ended && <span className="muted num" data-testid="batch-exit">{ended}</span>
          )}
        </p>
      )}
    </section>
  );
}
