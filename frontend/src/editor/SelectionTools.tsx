// Above the transcript: undo and redo of the review's edits, one effect for every selected word,
// and every suspected word at once.
import { ListChecks, Redo2, Undo2 } from "lucide-react";
import { instrumentalAllowed, suspectedCount, useEditor } from "../stores/editor";
import { useHistory } from "../stores/history";
import { useMessages } from "../stores/messages";
import { instrumentalBlocked } from "../stores/render";
import { useSounds } from "../stores/sounds";
import { soundLabel } from "../lib/sounds";
import { effectOptions } from "../lib/effects";
import { isMac } from "../lib/platform";
import { Button } from "../ui/Button";
import { Select } from "../ui/Select";
import { Tooltip } from "../ui/Tooltip";

const UNDO_KEYS = isMac ? "⌘Z" : "Ctrl+Z";
const REDO_KEYS = isMac ? "⌘⇧Z" : "Ctrl+Shift+Z or Ctrl+Y";

interface HistoryStep {
  label: "Undo" | "Redo";
  keys: string;
  shortcuts: string;
  enabled: boolean;
  run: () => void;
  icon: typeof Undo2;
}

function HistoryButton({ label, keys, shortcuts, enabled, run, icon: Icon }: HistoryStep) {
  return (
    <Tooltip content={`${label} (${keys})`}>
      <Button
        variant="ghost"
        size="sm"
        aria-label={label}
        aria-keyshortcuts={shortcuts}
        disabled={!enabled}
        onClick={run}
        data-testid={label.toLowerCase()}
      >
        <Icon size={14} aria-hidden />
      </Button>
    </Tooltip>
  );
}

function HistoryButtons({ disabled }: { disabled: boolean }) {
  const canUndo = useHistory((s) => s.canUndo);
  const canRedo = useHistory((s) => s.canRedo);
  return (
    <div className="seltools__history" role="group" aria-label="Edit history">
      <HistoryButton
        label="Undo"
        keys={UNDO_KEYS}
        shortcuts="Control+Z Meta+Z"
        enabled={!disabled && canUndo}
        run={() => useEditor.getState().undo()}
        icon={Undo2}
      />
      <HistoryButton
        label="Redo"
        keys={REDO_KEYS}
        shortcuts="Control+Shift+Z Meta+Shift+Z Control+Y"
        enabled={!disabled && canRedo}
        run={() => useEditor.getState().redo()}
        icon={Redo2}
      />
    </div>
  );
}

export function SelectionTools() {
  const busy = useMessages((s) => s.busy);
  const analyzing = useEditor((s) => s.aiStatus === "analyzing");
  const allowed = useEditor((s) => instrumentalAllowed(s.transcript));
  const reason = useEditor((s) => instrumentalBlocked(s.transcript));
  const suspected = useEditor(suspectedCount);
  const scratch = useSounds((s) => soundLabel(s.library, s.chosenId));
  const options = [...effectOptions(scratch, allowed ? "enabled" : "disabled"), { value: "random", label: "Random" }];
  return (
    <div className="seltools" data-testid="selection-tools">
      <HistoryButtons disabled={busy || analyzing} />
      <div className="seltools__effect">
        {/* Back to its placeholder after each choice: it applies, it does not stay chosen. */}
        <Select
          label="Effect for all selected words"
          placeholder="Effect for all…"
          value=""
          options={options}
          disabled={busy || analyzing}
          description={reason ? "instrumental-reason" : undefined}
          onValueChange={(v) => useEditor.getState().applyToAll(v)}
        />
        {reason && (
          <p id="instrumental-reason" className="muted small" data-testid="instrumental-reason">
            {reason}
          </p>
        )}
      </div>
      <Tooltip content="Select all suspected words">
        <Button variant="secondary" size="sm" disabled={busy || analyzing || suspected === 0} onClick={() => useEditor.getState().selectAllSuspected()}>
          <ListChecks size={14} aria-hidden />
          <span className="seltools__label">Select all suspected</span>
          {suspected > 0 && <span className="badge num">{suspected}</span>}
        </Button>
      </Tooltip>
    </div>
  );
}
