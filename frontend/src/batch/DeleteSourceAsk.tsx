// "Delete source after processing" removes the user's originals: a run that would do so asks
// once, before it starts, and nothing is deleted unless the user agrees.
import { useBatch } from "../stores/batch";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { filesLabel } from "../lib/batch";

export function DeleteSourceAsk() {
  const ask = useBatch((s) => s.deleteAsk);
  const confirm = useBatch((s) => s.confirmDelete);
  const cancel = useBatch((s) => s.cancelDelete);
  const count = ask?.files.length ?? 0;
  return (
    <Dialog
      open={ask !== null}
      onOpenChange={(o) => !o && cancel()}
      title="Delete the source files?"
      description={`Each of the ${filesLabel(count)} is deleted from your computer once its edited copy is saved. This cannot be undone.`}
      footer={
        <>
          <span className="actionbar__spacer" />
          <Button variant="ghost" onClick={cancel}>
            Cancel
          </Button>
          <Button variant="danger" onClick={() => void confirm()} data-testid="delete-source-confirm">
            Delete sources and start
          </Button>
        </>
      }
    >
      {null}
    </Dialog>
  );
}
