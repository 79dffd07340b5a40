// The editor: the sidebar on the left; on the right the seek bar, a compact waveform, one line
// of review state and one of tools over the transcript, which takes the rest of the height and
// scrolls on its own; the action bar at the bottom. The keys work on the whole frame.
import { useEffect, useMemo, useRef } from "react";
import { editsLabel } from "../lib/render";
import { transcriptLines } from "../lib/transcriptLines";
import { WaveformPanel } from "../player/WaveformPanel";
import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { applySoundToSelection, useRender } from "../stores/render";
import { SoundPanel } from "../sounds/SoundPanel";
import { useWords } from "../stores/words";
import { Button } from "../ui/Button";
import { Checkbox } from "../ui/Checkbox";
import { AiBanner } from "./AiBanner";
import { KeptBanner } from "./KeptBanner";
import { mayFollow, noteInteraction } from "./follow";
import { SeekBar } from "./SeekBar";
import { InstrumentalNote } from "./ExportViews";
import { MoreMenu } from "./MoreMenu";
import { SelectionTools } from "./SelectionTools";
import { Sidebar } from "./Sidebar";
import { TranscriptView } from "./TranscriptView";
import { ShortcutSheet } from "./Legend";
import { handleEditorKey } from "./review";

function AlcoholCheckbox() {
  const busy = useMessages((s) => s.busy);
  const full = useWords((s) => !(s.excludeAlcohol && s.alcoholExcluded !== null));
  return (
    <div className="alcohol" data-testid="alcohol">
      <Checkbox
        label="Flag alcohol references"
        checked={full}
        disabled={busy}
        onCheckedChange={(v) => void useEditor.getState().setFlagAlcohol(v)}
      />
    </div>
  );
}

function ActionBar() {
  const file = useMessages((s) => s.selectedFile);
  const busy = useMessages((s) => s.busy);
  const error = useMessages((s) => s.errorMessage);
  const transcript = useEditor((s) => s.transcript);
  const edits = useEditor((s) => s.selection.length + s.regions.length);
  const saveBeside = useRender((s) => s.saveBeside);
  const empty = !!transcript && transcript.words.length === 0;
  const offerTranscribe = !!file && !busy && (!transcript || empty);
  return (
    <div className="actionbar" data-testid="action-bar">
      <MoreMenu />
      <span className="actionbar__spacer" />
      {offerTranscribe && (
        <Button variant="primary" onClick={() => void useEditor.getState().transcribe()}>
          {(error && !transcript) || empty ? "Retry Transcription" : "Transcribe Audio"}
        </Button>
      )}
      {edits > 0 && (
        <span title="Save the edited file in the same folder as the original">
          <Checkbox label="Save beside original" checked={saveBeside} onCheckedChange={(v) => useRender.getState().setSaveBeside(v)} />
        </span>
      )}
      {edits > 0 && (
        <Button
          variant="primary"
          disabled={busy}
          onClick={() => void useRender.getState().process()}
          title="Export the edited song (Ctrl+E)"
          aria-keyshortcuts="Control+E Meta+E"
          data-testid="process"
        >
          {editsLabel(edits)}
        </Button>
      )}
    </div>
  );
}

// While playing, the line under the playhead is kept in view unless the user moved recently.
function useFollowPlayback(column: React.RefObject<HTMLDivElement | null>) {
  const words = useEditor((s) => s.transcript?.words);
  const lines = useMemo(() => (words ? transcriptLines(words) : []), [words]);
  const last = useRef<string | null>(null);
  useEffect(
    () =>
      usePlayer.subscribe((s) => {
        if (!s.playing) return;
        const line = lines.find((l) => s.position >= l.startTime && s.position <= l.endTime);
        if (!line || line.id === last.current) return;
        last.current = line.id;
        if (!mayFollow()) return;
        column.current?.querySelector(`[data-line="${line.id}"]`)?.scrollIntoView({ block: "nearest" });
      }),
    [lines, column],
  );
}

function Sounds() {
  const busy = useMessages((s) => s.busy);
  const analyzing = useEditor((s) => s.aiStatus === "analyzing");
  const hasSelection = useEditor((s) => s.selection.length > 0 || s.activeRegionId !== null);
  return <SoundPanel disabled={busy || analyzing} hasSelection={hasSelection} onApply={applySoundToSelection} />;
}

export function EditorFrame() {
  const column = useRef<HTMLDivElement>(null);
  // The transcript's own scroller: following, the seek bar's band and jumps work in it.
  const scroller = useRef<HTMLDivElement>(null);
  const hasWords = useEditor((s) => (s.transcript?.words.length ?? 0) > 0);
  const hasTranscript = useEditor((s) => !!s.transcript);
  useFollowPlayback(scroller);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => void handleEditorKey(e);
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  const touched = () => noteInteraction();
  return (
    <div className="editor" data-testid="editor">
      <div className="editor__main">
        <Sidebar />
        <div
          ref={column}
          className="editor__column"
          onWheel={touched}
          onTouchStart={touched}
          onPointerDown={touched}
          onKeyDown={touched}
          data-testid="editor-column"
        >
          {hasWords && <SeekBar column={scroller} />}
          <WaveformPanel />
          {hasTranscript && <KeptBanner />}
          {hasTranscript && (
            <div className="reviewrow">
              <AiBanner />
              <AlcoholCheckbox />
            </div>
          )}
          <div className="toolrow">
            {hasWords && <SelectionTools />}
            <span className="actionbar__spacer" />
            <Sounds />
          </div>
          <TranscriptView column={scroller} />
          <InstrumentalNote />
        </div>
      </div>
      <ActionBar />
      <ShortcutSheet />
    </div>
  );
}
