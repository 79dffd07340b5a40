// What the transcript's colours mean, and the way to the keyboard shortcuts.
import { Keyboard } from "lucide-react";
import { EFFECTS } from "../lib/effects";
import { useSounds } from "../stores/sounds";
import { soundLabel } from "../lib/sounds";
import { Dialog } from "../ui/Dialog";
import { useReview } from "./review";

export function Legend() {
  return (
    <div className="legend small" data-testid="legend">
      <span className="legend__item">
        <span className="legend__swatch legend__swatch--selected" aria-hidden />
        Selected
      </span>
      <span className="legend__item">
        <span className="legend__swatch legend__swatch--flagged" aria-hidden />
        Flagged
      </span>
      <span className="legend__item">
        <span className="legend__swatch legend__swatch--twin" aria-hidden />
        Same word
      </span>
      <button
        type="button"
        className="icon-btn legend__keys"
        aria-label="Keyboard shortcuts"
        title="Keyboard shortcuts (?)"
        aria-keyshortcuts="Shift+?"
        onClick={() => useReview.setState({ sheetOpen: true })}
      >
        <Keyboard size={16} aria-hidden />
      </button>
    </div>
  );
}

const KEYS: [string[], string][] = [
  [["Space"], "Play or pause from the playhead"],
  [["←", "→"], "Seek 5 seconds back or forward"],
  [["J", "K"], "Previous or next flagged word (also ↑ ↓ in the transcript); the playhead moves there"],
  [["Enter"], "Play the word with its effect, two seconds either side"],
  [["1", "…", "8"], "Choose the effect of the word (or of the focused row)"],
  [["Delete"], "Remove the word from the selection"],
  [["Ctrl", "Z"], "Undo the last edit"],
  [["Ctrl", "Shift", "Z"], "Redo (also Ctrl+Y)"],
  [["Ctrl", "E"], "Export (Process edits)"],
  [["?"], "Show these shortcuts"],
];

export function ShortcutSheet() {
  const open = useReview((s) => s.sheetOpen);
  const sound = useSounds((s) => soundLabel(s.library, s.chosenId));
  return (
    <Dialog open={open} onOpenChange={(o) => useReview.setState({ sheetOpen: o })} title="Keyboard shortcuts" className="shortcuts">
      <table className="shortcuts__table" data-testid="shortcut-sheet">
        <tbody>
          {KEYS.map(([keys, what]) => (
            <tr key={what}>
              <th scope="row">
                {keys.map((k) => (k === "…" ? <span key={k}> – </span> : <kbd key={k}>{k}</kbd>))}
              </th>
              <td>{what}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <h3 className="shortcuts__sub">Effects</h3>
      <ul className="shortcuts__effects">
        {EFFECTS.map((e) => (
          <li key={e.action}>
            <kbd>{e.key}</kbd>
            <span className="swatch" style={{ background: `var(${e.colour})` }} aria-hidden />
            {e.action === "scratch" ? sound : e.label}
          </li>
        ))}
      </ul>
      <p className="muted small">Keys wait while you type in a field. On macOS use ⌘ for Ctrl.</p>
    </Dialog>
  );
}
