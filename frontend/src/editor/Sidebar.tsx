// The selected words, narrow (a count) or wide (every entry with its effect and preview).
import { memo, useDeferredValue, useEffect, useState } from "react";
import { PanelLeftClose, PanelLeftOpen, Play, X } from "lucide-react";
import type { SelectionEntry } from "../lib/aiReview";
import { KEYS, readSidebarCollapsed, writeBool } from "../lib/storage";
import { instrumentalAllowed as allowed, useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { instrumentalBlocked } from "../stores/render";
import { useSounds } from "../stores/sounds";
import { soundLabel } from "../lib/sounds";
import { Button } from "../ui/Button";
import { LazySelect } from "../ui/Select";
import { Tooltip } from "../ui/Tooltip";

const EFFECTS = [
  ["mute", "Mute"],
  ["scratch", "Scratch"],
  ["reverse", "Reverse"],
  ["repeat", "Repeat"],
  ["beep", "Beep"],
  ["white_noise", "Noise"],
  ["lowpass", "Filter Out"],
  ["instrumental", "Instrumental"],
] as const;

// Memoised: entries keep their objects until they change, and a long selection re-renders
// only what changed when a word is clicked.
const Entry = memo(function Entry({ e, busy }: { e: SelectionEntry; busy: boolean }) {
  const aiFailed = useEditor((s) => s.aiStatus === "failed");
  const instrumentalAllowed = useEditor((s) => allowed(s.transcript));
  const reason = useEditor((s) => instrumentalBlocked(s.transcript));
  const scratch = useSounds((s) => soundLabel(s.library, s.chosenId));
  const jump = () => useEditor.getState().jumpTo(e);
  return (
    <li
      className="entry"
      tabIndex={0}
      aria-label={`${e.word}, ${e.start.toFixed(2)}s - ${e.end.toFixed(2)}s`}
      onClick={jump}
      onKeyDown={(k) => {
        if ((k.key === "Enter" || k.key === " ") && k.target === k.currentTarget) {
          k.preventDefault();
          jump();
        }
      }}
      data-testid="sidebar-entry"
    >
      <div className="entry__head">
        <span className="entry__word">{e.word}</span>
        {e.needsReview && <span className="badge badge--warn">Review</span>}
        <span className="entry__time num">
          {e.start.toFixed(2)}s - {e.end.toFixed(2)}s
        </span>
      </div>
      {e.needsReview && e.reviewReason && <p className="entry__warn small">⚠️ {e.reviewReason}</p>}
      {e.aiReason && (
        <p className="entry__ai small">
          {aiFailed ? "Previous AI review: " : "AI: "}
          {e.aiReason}
        </p>
      )}
      <div className="entry__controls" onClick={(ev) => ev.stopPropagation()} onKeyDown={(ev) => ev.stopPropagation()}>
        <LazySelect
          label={`Effect for ${e.word}`}
          value={e.action || "mute"}
          disabled={busy}
          title={reason || undefined}
          description={reason ? "instrumental-reason" : undefined}
          options={EFFECTS.map(([value, label]) => ({
            value,
            label: value === "scratch" ? scratch : label,
            disabled: value === "instrumental" && !instrumentalAllowed,
          }))}
          onValueChange={(v) => useEditor.getState().setEntryAction(e, v)}
        />
        {/* Plain titles: a long selection renders hundreds of these. */}
        <Button
          variant="ghost"
          size="sm"
          aria-label="Play original word"
          title="Play original word"
          disabled={busy}
          onClick={() => void usePlayer.getState().playWord(e)}
        >
          <Play size={14} aria-hidden />
        </Button>
        <Button
          variant="ghost"
          size="sm"
          aria-label="Remove from selection"
          title="Remove from selection"
          disabled={busy}
          onClick={() => useEditor.getState().removeEntry(e)}
        >
          <X size={14} aria-hidden />
        </Button>
      </div>
    </li>
  );
});

export function Sidebar() {
  // Follows the selection a frame later, so that a click's highlight is not held up by the list.
  const selection = useDeferredValue(useEditor((s) => s.selection));
  const transcript = useEditor((s) => s.transcript);
  const busy = useMessages((s) => s.busy);
  const failed = useMessages((s) => !!s.errorMessage);
  const [userCollapsed, setUserCollapsed] = useState(() => readSidebarCollapsed(window.innerWidth));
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
      <Tooltip content={collapsed ? "Expand sidebar" : "Collapse sidebar"}>
        <Button variant="ghost" size="sm" className="sidebar__toggle" aria-label={collapsed ? "Expand sidebar" : "Collapse sidebar"} onClick={toggle}>
          {collapsed ? <PanelLeftOpen size={16} aria-hidden /> : <PanelLeftClose size={16} aria-hidden />}
        </Button>
      </Tooltip>
      {collapsed ? (
        n > 0 ? (
          <Tooltip content={`${n} selected words`}>
            <span className="sidebar__vertical" tabIndex={0}>
              {n} selected
            </span>
          </Tooltip>
        ) : (
          <span className="sidebar__vertical muted">No words selected</span>
        )
      ) : (
        <>
          <div className="sidebar__head">
            <h2>Selected Words</h2>
            <span className="muted small num" data-testid="selected-count">
              {n} selected
            </span>
          </div>
          {n === 0 ? (
            <p className="sidebar__hint muted small">{hint}</p>
          ) : (
            <ul className="sidebar__list">
              {selection.map((e) => (
                <Entry key={`${e.word}-${e.start}-${e.end}`} e={e} busy={busy} />
              ))}
            </ul>
          )}
        </>
      )}
    </aside>
  );
}
