// What the export shows: the processing overlay while a render runs, and the dialog after it.
import { useEffect, useRef, useState } from "react";
import { normalizeError, showInFolderFailure } from "../lib/errors";
import { overlayPercent, overlayTitle } from "../lib/render";
import { App } from "../bridge/methods";
import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { useRender } from "../stores/render";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { useInertBehind } from "../ui/dialogFocus";
import { ProgressBar } from "../ui/ProgressBar";
import { Spinner } from "../ui/Spinner";

export function ProcessingOverlay() {
  const startedAt = useRender((s) => s.startedAt);
  const progress = useRender((s) => s.progress);
  const instrumental = useRender((s) => s.instrumental);
  const loading = useMessages((s) => s.loadingMessage);
  const cancelling = useRender((s) => s.cancelling);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAt === null) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [startedAt]);
  // Nothing behind it can be reached while it shows; its Cancel can.
  const layer = useRef<HTMLDivElement>(null);
  useInertBehind(layer, startedAt !== null);
  if (startedAt === null) return null;
  const percent = overlayPercent(progress, instrumental);
  return (
    <div ref={layer} className="processing" role="dialog" aria-modal="true" aria-labelledby="processing-title" tabIndex={-1} data-testid="processing-overlay">
      <div className="processing__card">
        <Spinner size={28} />
        <p id="processing-title" className="processing__title" data-testid="processing-title">
          {overlayTitle(progress, loading)}
        </p>
        {percent === null ? (
          <div className="progress progress--pulse" role="progressbar" aria-label="Audio processing progress" />
        ) : (
          <ProgressBar value={Math.round(percent)} label="Audio processing progress" />
        )}
        <p className="muted small num">{Math.max(0, Math.floor((now - startedAt) / 1000))} seconds elapsed</p>
        <Button variant="ghost" busy={cancelling} onClick={() => useRender.getState().cancel()} data-testid="processing-cancel">
          {cancelling ? "Cancelling…" : "Cancel"}
        </Button>
      </div>
    </div>
  );
}

type DeleteStep = "none" | "ask" | "deleting" | "deleted" | { failed: string };

export function CompleteDialog() {
  const open = useRender((s) => s.completeOpen);
  const note = useRender((s) => s.note);
  const fallbackNames = useRender((s) => s.fallbackNames);
  const output = useMessages((s) => s.editedOutputPath);
  const [step, setStep] = useState<DeleteStep>("none");
  const close = () => {
    useRender.getState().closeComplete();
    setStep("none");
  };
  const remove = async () => {
    setStep("deleting");
    try {
      await useRender.getState().deleteOriginal();
      setStep("deleted");
    } catch (err) {
      setStep({ failed: normalizeError(err) || "Unknown error" });
    }
  };
  let title = "Processing Complete!";
  let description = "Your audio has been successfully edited and saved.";
  let body: React.ReactNode = (
    <>
      {note && <p className="small" data-testid="complete-note">{note}</p>}
      {fallbackNames && (
        <p className="small" data-testid="complete-fallback">
          Muted instead: {fallbackNames}
        </p>
      )}
      <p className="mono small break" data-testid="complete-path">
        {output}
      </p>
    </>
  );
  // The everyday actions come first (the dialog's focus starts there); deleting the original is
  // set apart at the end and still asks.
  let footer: React.ReactNode = (
    <>
      <Button variant="ghost" onClick={close}>
        Dismiss
      </Button>
      <Button
        onClick={() => {
          if (output) App.ShowFileInFileManager(output).catch((err) => useMessages.getState().setError(showInFolderFailure(output, err)));
          close();
        }}
      >
        Show in Folder
      </Button>
      <Button
        variant="primary"
        onClick={() => {
          void usePlayer.getState().playEdited();
          close();
        }}
      >
        Play Edited Audio
      </Button>
      <span className="actionbar__spacer" />
      <Button variant="danger" onClick={() => setStep("ask")}>
        Delete Original File
      </Button>
    </>
  );
  if (step === "ask" || step === "deleting") {
    title = "Delete original file?";
    description = "This will permanently delete the original audio file from your computer.";
    body = null;
    footer = (
      <>
        <span className="actionbar__spacer" />
        <Button variant="ghost" onClick={() => setStep("none")} disabled={step === "deleting"}>
          Cancel
        </Button>
        <Button variant="danger" busy={step === "deleting"} onClick={() => void remove()}>
          {step === "deleting" ? "Deleting..." : "Delete"}
        </Button>
      </>
    );
  } else if (step === "deleted") {
    title = "Original file deleted";
    description = "The original audio file was removed successfully.";
    body = null;
    footer = (
      <>
        <span className="actionbar__spacer" />
        <Button variant="primary" onClick={close}>
          Close
        </Button>
      </>
    );
  } else if (typeof step === "object") {
    title = "Delete failed";
    description = step.failed;
    body = null;
    footer = (
      <>
        <span className="actionbar__spacer" />
        <Button variant="ghost" onClick={() => setStep("none")}>
          Back
        </Button>
        <Button variant="primary" onClick={close}>
          Dismiss
        </Button>
      </>
    );
  }
  return (
    <Dialog open={open} onOpenChange={(o) => !o && step !== "deleting" && close()} title={title} description={description} footer={footer} className="complete">
      {body}
    </Dialog>
  );
}

// Under the transcript: what instrumental words cost before a render, what became of them after.
export function InstrumentalNote() {
  const pending = useEditor((s) => s.selection.some((e) => e.action === "instrumental"));
  const ready = useMessages((s) => s.editedReady);
  const note = useRender((s) => s.note);
  const text = ready ? note : pending ? "Processing uses Tessaro credits for new instrumental pieces. Pieces already delivered in this session are included." : "";
  if (!text) return null;
  return (
    <p className="muted small" data-testid="instrumental-note">
      {text}
    </p>
  );
}
