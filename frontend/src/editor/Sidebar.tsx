// The selected words and the manual regions, narrow (a count) or wide: one line per edit in the
// order they are heard, each with its effect, preview and removal. The list is one stop for Tab
// and the arrow keys move inside it; only the rows in view are built, so hundreds stay smooth.
import { memo, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { PanelLeftClose, PanelLeftOpen, Play, Trash2, X } from "lucide-react";
import { wordKey, type SelectionEntry } from "../lib/aiReview";
import { effectOf, effectOptions } from "../lib/effects";
import { clock } from "../lib/limits";
import type { ManualRegion } from "../lib/render";
import { sidebarRows, type SidebarRow } from "../lib/sidebarRows";
import { KEYS, readSidebarCollapsed, writeBool } from "../lib/storage";
import { instrumentalAllowed as allowed, useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { deleteRegion, setActiveRegion, setRegionEffect } from "../stores/regions";
import { instrumentalBlocked } from "../stores/render";
import { useSounds } from "../stores/sounds";
import { soundLabel } from "../lib/sounds";
import { Button } from "../ui/Button";
import { LazySelect } from "../ui/Select";
import { Tooltip } from "../ui/Tooltip";
import { seekTo, useReview } from "./review";

export const ROW_HEIGHT = 34;
const rowEffect = (r: SidebarRow, regionDefault: string) => (r.kind === "word" ? r.entry.action || "mute" : r.region.effect || regionDefault);
const OVERSCAN = 6;
const COLUMNS = 4; // the word, its effect, play, remove

interface CellProps {
  row: number;
  // The active column when this row holds the list's Tab stop, else -1: a plain number, so a
  // scroll that moves no Tab stop leaves every built row as it was (the rows are memoised).
  activeCol: number;
}
// Only the active cell of the list takes Tab; the others are reached with the arrows.
const cell = ({ row, activeCol }: CellProps, col: number) => ({
  tabIndex: activeCol === col ? 0 : -1,
  "data-cell": `${row}:${col}`,
});

// A row's icon button in its own cell, with a plain title: a long selection renders many.
function IconCell(props: {
  label: string;
  title?: string;
  busy: boolean;
  at: CellProps;
  col: number;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <span role="gridcell">
      <Button
        variant="ghost"
        size="sm"
        aria-label={props.label}
        title={props.title ?? props.label}
        disabled={props.busy}
        {...cell(props.at, props.col)}
        onClick={props.onClick}
      >
        {props.children}
      </Button>
    </span>
  );
}

const WordRow = memo(function WordRow({ e, busy, ...at }: { e: SelectionEntry; busy: boolean } & CellProps) {
  const aiFailed = useEditor((s) => s.aiStatus === "failed");
  const instrumentalAllowed = useEditor((s) => allowed(s.transcript));
  const reason = useEditor((s) => instrumentalBlocked(s.transcript));
  const sound = useSounds((s) => soundLabel(s.library, s.chosenId));
  const notes = [
    e.needsReview && e.reviewReason ? `⚠️ ${e.reviewReason}` : "",
    e.aiReason ? `${aiFailed ? "Previous AI review: " : "AI: "}${e.aiReason}` : "",
  ].filter(Boolean);
  return (
    <>
      <span role="gridcell" className="entry-row__main">
        <button
          type="button"
          className="entry-row__jump"
          {...cell(at, 0)}
          title={notes.join("\n") || undefined}
          onClick={() => useEditor.getState().jumpTo(e)}
        >
          <span className="entry-row__word">{e.word}</span>
          {e.needsReview && <span className="badge badge--warn">Review</span>}
          {e.aiReason && <span className="entry-row__ai" aria-hidden />}
          <span className="entry-row__time num">
            {e.start.toFixed(2)}s - {e.end.toFixed(2)}s
          </span>
          {notes.map((n) => (
            <span key={n} className="sr-only">
              {n}
            </span>
          ))}
        </button>
      </span>
      <span role="gridcell" className="entry-row__effect">
        <LazySelect
          label={`Effect for ${e.word}`}
          value={e.action || "mute"}
          disabled={busy}
          title={reason || undefined}
          description={reason ? "instrumental-reason" : undefined}
          tabIndex={cell(at, 1).tabIndex}
          options={effectOptions(sound, instrumentalAllowed ? "enabled" : "disabled")}
          onValueChange={(v) => useEditor.getState().setEntryAction(e, v)}
        />
      </span>
      <IconCell label="Play word with its effect" title="Play word with its effect (Enter)" busy={busy} at={at} col={2} onClick={() => void usePlayer.getState().playWord(e)}>
        <Play size={14} aria-hidden />
      </IconCell>
      <IconCell label="Remove from selection" busy={busy} at={at} col={3} onClick={() => useEditor.getState().removeEntry(e)}>
        <X size={14} aria-hidden />
      </IconCell>
    </>
  );
});

const RegionRow = memo(function RegionRow({ r, busy, current: isActive, ...at }: { r: ManualRegion; busy: boolean; current: boolean } & CellProps) {
  const defaultEffect = useEditor((s) => s.defaultRegionEffect);
  const sound = useSounds((s) => soundLabel(s.library, s.chosenId));
  const effect = r.effect || defaultEffect;
  const span = `${clock(r.start)}–${clock(r.end)}`;
  const pick = () => setActiveRegion(r.id);
  return (
    <>
      <span role="gridcell" className="entry-row__main">
        <button
          type="button"
          className={["entry-row__jump", isActive ? "is-active" : ""].join(" ")}
          {...cell(at, 0)}
          aria-pressed={isActive}
          onClick={() => {
            pick();
            seekTo(r.start);
          }}
        >
          <span className="entry-row__word">Region</span>
          <span className="entry-row__time num">
            {r.start.toFixed(2)}s - {r.end.toFixed(2)}s
          </span>
        </button>
      </span>
      <span role="gridcell" className="entry-row__effect">
        <LazySelect
          label={`Effect for region ${span}`}
          value={effect}
          disabled={busy}
          tabIndex={cell(at, 1).tabIndex}
          options={effectOptions(sound, "absent")}
          onValueChange={(v) => {
            pick();
            setRegionEffect(v);
          }}
        />
      </span>
      <IconCell label="Play region" busy={busy} at={at} col={2} onClick={() => void usePlayer.getState().playRegion(r)}>
        <Play size={14} aria-hidden />
      </IconCell>
      <IconCell
        label="Delete region"
        busy={busy}
        at={at}
        col={3}
        onClick={() => {
          pick();
          deleteRegion();
        }}
      >
        <Trash2 size={14} aria-hidden />
      </IconCell>
    </>
  );
});

// The rows in view (and the one holding the focus), placed on a spacer as tall as all of them.
function RowList({ rows, busy }: { rows: SidebarRow[]; busy: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });
  const [active, setActive] = useState({ row: 0, col: 0 });
  const focusWanted = useRef(false);
  const activeRegion = useEditor((s) => s.activeRegionId);
  const defaultRegionEffect = useEditor((s) => s.defaultRegionEffect);
  const cursorKey = useReview((s) => {
    const w = s.cursor === null ? undefined : useEditor.getState().transcript?.words[s.cursor];
    return w ? wordKey(w) : null;
  });

  const row = Math.min(active.row, Math.max(0, rows.length - 1));
  const at = { row, col: active.col };

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    // A scroll within the same first row builds nothing new, so it does not render the list.
    const measure = () => {
      const top = el.scrollTop;
      const height = el.clientHeight || 600;
      setView((v) => (Math.floor(v.top / ROW_HEIGHT) === Math.floor(top / ROW_HEIGHT) && v.height === height ? v : { top, height }));
    };
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      ro?.disconnect();
    };
  }, []);

  const reveal = (i: number) => {
    const el = box.current;
    if (!el) return;
    const top = i * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  };

  // The review cursor's word, when listed, becomes the list's row too.
  useEffect(() => {
    if (cursorKey === null) return;
    const i = rows.findIndex((r) => r.key === cursorKey);
    if (i < 0) return;
    setActive((a) => (a.row === i ? a : { row: i, col: a.col }));
    reveal(i);
  }, [cursorKey, rows]);

  // After a move by key the new cell takes the focus, once it is built.
  useLayoutEffect(() => {
    if (!focusWanted.current) return;
    focusWanted.current = false;
    box.current?.querySelector<HTMLElement>(`[data-cell="${at.row}:${at.col}"]`)?.focus();
  });

  const move = (r: number, c: number) => {
    const next = { row: Math.max(0, Math.min(rows.length - 1, r)), col: Math.max(0, Math.min(COLUMNS - 1, c)) };
    focusWanted.current = true;
    reveal(next.row);
    setActive(next);
  };
  // Captured before the cells: a selector would open on Up/Down, and a list moves instead.
  const onKeyDownCapture = (e: KeyboardEvent) => {
    if (e.target instanceof Element && e.target.closest("[role=listbox]")) return;
    const page = Math.max(1, Math.floor((box.current?.clientHeight ?? 300) / ROW_HEIGHT) - 1);
    const go: Record<string, () => void> = {
      ArrowUp: () => move(at.row - 1, at.col),
      ArrowDown: () => move(at.row + 1, at.col),
      ArrowLeft: () => move(at.row, at.col - 1),
      ArrowRight: () => move(at.row, at.col + 1),
      Home: () => move(e.ctrlKey ? 0 : at.row, e.ctrlKey ? at.col : 0),
      End: () => move(e.ctrlKey ? rows.length - 1 : at.row, e.ctrlKey ? at.col : COLUMNS - 1),
      PageUp: () => move(at.row - page, at.col),
      PageDown: () => move(at.row + page, at.col),
    };
    const fn = go[e.key];
    if (!fn || e.altKey || e.metaKey) return;
    e.preventDefault();
    e.stopPropagation();
    fn();
  };
  // A click on a cell makes it the active one.
  const onFocus = (e: React.FocusEvent) => {
    const c = (e.target as HTMLElement).closest<HTMLElement>("[data-cell]")?.dataset.cell;
    if (!c) return;
    const [r, col] = c.split(":").map(Number);
    if (r !== at.row || col !== at.col) setActive({ row: r, col });
  };

  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length - 1, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);
  const shown: number[] = [];
  for (let i = first; i <= last; i++) shown.push(i);
  if (rows.length > 0 && (at.row < first || at.row > last)) shown.push(at.row);

  return (
    <div
      ref={box}
      className="entry-list"
      role="grid"
      aria-label="Selected words and regions"
      aria-rowcount={rows.length}
      aria-colcount={COLUMNS}
      onKeyDownCapture={onKeyDownCapture}
      onFocus={onFocus}
      data-testid="sidebar-rows"
    >
      <div className="entry-list__spacer" style={{ height: rows.length * ROW_HEIGHT }}>
        {shown.map((i) => {
          const r = rows[i];
          return (
            <div
              key={r.key}
              role="row"
              aria-rowindex={i + 1}
              className={["entry-row", r.key === cursorKey ? "is-current" : ""].join(" ")}
              style={{ top: i * ROW_HEIGHT, height: ROW_HEIGHT, "--fx": `var(${effectOf(rowEffect(r, defaultRegionEffect)).colour})` } as React.CSSProperties}
              data-row-kind={r.kind}
              data-row-key={r.key}
              data-testid={r.kind === "word" ? "sidebar-entry" : "sidebar-region"}
            >
              {r.kind === "word" ? (
                <WordRow e={r.entry} busy={busy} row={i} activeCol={i === at.row ? at.col : -1} />
              ) : (
                <RegionRow r={r.region} busy={busy} current={r.region.id === activeRegion} row={i} activeCol={i === at.row ? at.col : -1} />
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function Sidebar() {
  // Follows the selection a frame later, so that a click's highlight is not held up by the list.
  const selection = useDeferredValue(useEditor((s) => s.selection));
  const regions = useEditor((s) => s.regions);
  const transcript = useEditor((s) => s.transcript);
  const busy = useMessages((s) => s.busy);
  const failed = useMessages((s) => !!s.errorMessage);
  const [userCollapsed, setUserCollapsed] = useState(() => readSidebarCollapsed(window.innerWidth));
  const rows = useMemo(() => sidebarRows(selection, regions), [selection, regions]);
  // While a song is transcribed without a transcript the sidebar makes room, then returns.
  const auto = busy && !transcript;
  const collapsed = userCollapsed || auto;
  useEffect(() => {
    if (auto) document.querySelector(".transcript")?.scrollIntoView({ block: "center" });
  }, [auto]);
  const toggle = () => {
    writeBool(KEYS.sidebarCollapsed, !collapsed);
    setUserCollapsed(!collapsed);
  };
  const n = selection.length;
  const hint = transcript
    ? transcript.words.length === 0
      ? "Transcription completed, but no words were found"
      : "Click on words in the transcription to select them"
    : busy
      ? "Transcription is loading…"
      : failed
        ? "Transcription failed — use Retry Transcription below"
        : "Transcript will appear here once ready";
  return (
    <aside className={["sidebar", collapsed ? "is-collapsed" : ""].join(" ")} aria-label="Selected words" data-testid="sidebar">
      {collapsed ? (
        <>
          <Tooltip content="Expand sidebar">
            <Button variant="ghost" size="sm" className="sidebar__toggle" aria-label="Expand sidebar" onClick={toggle}>
              <PanelLeftOpen size={16} aria-hidden />
            </Button>
          </Tooltip>
          {n > 0 ? (
            <Tooltip content={`${n} selected words`}>
              <span className="sidebar__vertical" tabIndex={0}>
                {n} selected
              </span>
            </Tooltip>
          ) : (
            <span className="sidebar__vertical muted">No words selected</span>
          )}
        </>
      ) : (
        <>
          <div className="sidebar__head">
            <h2>Selected Words</h2>
            <span className="muted small num" data-testid="selected-count">
              {n} selected
            </span>
            <Tooltip content="Collapse sidebar">
              <Button variant="ghost" size="sm" className="sidebar__toggle" aria-label="Collapse sidebar" onClick={toggle}>
                <PanelLeftClose size={16} aria-hidden />
              </Button>
            </Tooltip>
          </div>
          {rows.length === 0 ? <p className="sidebar__hint muted small">{hint}</p> : <RowList rows={rows} busy={busy} />}
          {n === 0 && rows.length > 0 && <p className="sidebar__hint muted small">{hint}</p>}
        </>
      )}
    </aside>
  );
}
