// The open song's edits came back from disk: when they were saved, and the way to a fresh
// transcription instead.
import { X } from "lucide-react";
import { restoredText } from "../lib/keptReview";
import { useEditor } from "../stores/editor";
import { useKept } from "../stores/kept";
import { useMessages } from "../stores/messages";
import { Button } from "../ui/Button";
import { Tooltip } from "../ui/Tooltip";

export function KeptBanner() {
  const restoredAt = useKept((s) => s.restoredAt);
  const busy = useMessages((s) => s.busy);
  if (restoredAt === null) return null;
  const text = `${restoredText(restoredAt)}. No new transcription was needed.`;
  return (
    <div className="kept-banner" role="status" data-testid="kept-banner">
      <p title={text}>{text}</p>
      <Tooltip content="Transcribe the song again and start over: the kept edits are replaced once the new transcript arrives">
        <Button size="sm" variant="secondary" disabled={busy} onClick={() => void useEditor.getState().transcribeAgain()}>
          Transcribe again
        </Button>
      </Tooltip>
      <Tooltip content="Hide this notice">
        <Button size="sm" variant="ghost" aria-label="Hide this notice" onClick={() => useKept.getState().dismissRestored()}>
          <X size={14} aria-hidden />
        </Button>
      </Tooltip>
    </div>
  );
}
