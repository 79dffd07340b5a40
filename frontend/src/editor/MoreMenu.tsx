// The action bar's More menu and the confirmations of what it clears.
import { useState } from "react";
import { MoreHorizontal } from "lucide-react";
import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { useRender } from "../stores/render";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { Menu } from "../ui/Menu";

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// Both confirmations drop the edited result before they clear anything: it no longer
// matches the edits.
function Confirm(props: {
  open: boolean;
  onClose: () => void;
  title: string;
  description: string;
  className?: string;
  confirm: string;
  onConfirm: () => void;
  children: React.ReactNode;
}) {
  return (
    <Dialog
      open={props.open}
      onOpenChange={(o) => !o && props.onClose()}
      title={props.title}
      description={props.description}
      className={props.className}
      footer={
        <>
          <Button variant="ghost" onClick={props.onClose}>
            Cancel
          </Button>
          <Button
            variant="danger"
            onClick={() => {
              useRender.getState().discard();
              props.onConfirm();
              props.onClose();
            }}
          >
            {props.confirm}
          </Button>
        </>
      }
    >
      {props.children}
    </Dialog>
  );
}

export function MoreMenu() {
  const busy = useMessages((s) => s.busy);
  const editedReady = useMessages((s) => s.editedReady);
  const words = useEditor((s) => s.selection.length);
  const regions = useEditor((s) => s.regions.length);
  const restored = useEditor((s) => s.transcript?.instrumentalState === "restored");
  const [ask, setAsk] = useState<"clear" | "reset" | null>(null);
  const close = () => setAsk(null);
  return (
    <>
      <Menu
        label="More"
        side="top"
        trigger={
          <Button variant="ghost" aria-label="More">
            <MoreHorizontal size={16} aria-hidden />
            More
          </Button>
        }
        items={[
          { label: "New file…", title: "Start over with a different audio file", onSelect: () => useEditor.getState().newFile() },
          {
            label: "Clear word selections",
            title: "Deselect every selected word (manual regions are kept)",
            disabled: busy || words === 0,
            onSelect: () => setAsk("clear"),
          },
          {
            label: "Reset edits",
            title: "Back to the post-transcription state: clears selected words, manual regions and edited audio",
            disabled: busy || (words === 0 && regions === 0 && !editedReady),
            onSelect: () => setAsk("reset"),
          },
          // A review restored from disk has no cloud session; a new transcription starts one.
          ...(restored
            ? [
                {
                  label: "Transcribe again",
                  title: "Transcribe the song again and start over: the kept edits are replaced once the new transcript arrives",
                  disabled: busy,
                  onSelect: () => void useEditor.getState().transcribeAgain(),
                },
              ]
            : []),
        ]}
      />
      <Confirm
        open={ask === "clear"}
        onClose={close}
        title="Clear all word selections?"
        description="You'll need to re-select words to process. Manual regions are kept."
        confirm="Clear word selections"
        onConfirm={() => useEditor.getState().clearSelections()}
      >
        {null}
      </Confirm>
      <Confirm
        open={ask === "reset"}
        onClose={close}
        title="Reset all edits?"
        description="This returns your editing session to the post-transcription state:"
        className="dialog--warn"
        confirm="Reset edits"
        onConfirm={() => useEditor.getState().resetEdits()}
      >
        <ul className="reset-list small">
          <li>
            <strong>Clear all edits</strong> — {count(words, "selected word", "selected words")}
            {regions > 0 ? ` and ${count(regions, "manual region", "manual regions")}` : ""} will be removed
          </li>
          {editedReady && (
            <li>
              <strong>Discard processed audio</strong> — Your edited audio file will be removed
            </li>
          )}
          <li>
            <strong>Keep transcription</strong> — Your original transcript and audio remain intact
          </li>
          <li>
            <strong>No songs used</strong> — This reset is free, you won't be charged
          </li>
        </ul>
      </Confirm>
    </>
  );
}
