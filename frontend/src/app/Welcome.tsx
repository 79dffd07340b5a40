// The screen with no song open: the drop target, the file dialog, recent songs, the batch
// screen and settings.
import { useEffect, useState, type DragEvent } from "react";
import { FileAudio, Layers, LifeBuoy, Settings, Sparkles, X } from "lucide-react";
import { Button } from "../ui/Button";
import { ProgressBar } from "../ui/ProgressBar";
import { Tooltip } from "../ui/Tooltip";
import { MAX_DURATION_SECONDS, MAX_FILE_MB } from "../lib/limits";
import { recentFolder, recentName, recentTime } from "../lib/recent";
import { sitePages } from "../config";
import { openLaunchFiles, useEditor, welcomeInFront } from "../stores/editor";
import { useKept } from "../stores/kept";
import { useMessages } from "../stores/messages";
import { useUi } from "../stores/ui";
import { openExternal } from "./openExternal";
import { isMac } from "../lib/platform";


export function Welcome() {
  const recent = useEditor((s) => s.recent);
  const openByDialog = useEditor((s) => s.openByDialog);
  const openPath = useEditor((s) => s.openPath);
  const removeRecentFile = useEditor((s) => s.removeRecentFile);
  const clearRecent = useEditor((s) => s.clearRecent);
  const busy = useMessages((s) => s.busy);
  const uploaded = useEditor((s) => s.uploadProgress);
  const loading = useMessages((s) => s.loadingMessage);
  const openAccount = useUi((s) => s.openAccount);
  const kept = useKept((s) => s.reviews);
  const [hover, setHover] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  // A song named on the command line or handed over by a later launch opens here.
  useEffect(openLaunchFiles, []);
  // Which recent songs have kept edits, asked each time the screen is shown.
  useEffect(() => void useKept.getState().refresh(), []);
  const keptPaths = new Set(kept?.map((r) => r.songPath));

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "o") {
        e.preventDefault();
        if (welcomeInFront() && !useMessages.getState().loadingMessage) void useEditor.getState().openByDialog();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The window's drop hook delivers the paths; in a browser the page sends the file's bytes.
  const dragProps = {
    onDragEnter: (e: DragEvent) => {
      e.preventDefault();
      setHover(true);
    },
    onDragOver: (e: DragEvent) => e.preventDefault(),
    onDragLeave: (e: DragEvent) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setHover(false);
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      setHover(false);
      void useEditor.getState().dropInPage([...e.dataTransfer.files]);
    },
  };

  return (
    <main className={["welcome", hover ? "is-dragging" : ""].join(" ")} data-testid="welcome-screen" {...dragProps}>
      <div className="welcome__inner">
        <button
          type="button"
          className="dropzone"
          onClick={() => void openByDialog()}
          disabled={busy || !!loading}
          data-testid="drop-target"
        >
          <FileAudio size={36} aria-hidden className="dropzone__icon" />
          <span className="dropzone__title">{hover ? "Release to open" : "Drop a song here to get started"}</span>
          <span className="dropzone__lead">We'll transcribe the lyrics so you can choose which words to clean before exporting.</span>
          <span className="dropzone__choose">
            Choose file… <kbd>{isMac ? "⌘O" : "Ctrl+O"}</kbd>
          </span>
          <span className="dropzone__limits">
            MP3, WAV or Opus · up to {MAX_FILE_MB} MB · about {Math.floor(MAX_DURATION_SECONDS / 60)} min
          </span>
        </button>
        {loading && (
          <p className="welcome__loading" role="status" data-testid="welcome-loading">
            {loading}
          </p>
        )}
        {uploaded !== null && (
          <div className="welcome__upload" data-testid="upload-progress">
            <ProgressBar value={uploaded * 100} label="Upload" />
          </div>
        )}

        {recent.length > 0 && (
          <section className="recent" aria-labelledby="recent-heading">
            <div className="recent__head">
              <h2 id="recent-heading">Recent</h2>
              <Button variant="ghost" size="sm" onClick={clearRecent}>
                Clear
              </Button>
            </div>
            <ul className="recent__list">
              {recent.map((f) => (
                <li key={f.path} className="recent__item">
                  <button type="button" className="recent__open" onClick={() => void openPath(f.path, "recent")} disabled={busy}>
                    <FileAudio size={16} aria-hidden />
                    <span className="recent__name">{recentName(f.path)}</span>
                    <span className="recent__folder">{recentFolder(f.path)}</span>
                    {keptPaths.has(f.path) ? (
                      <span className="recent__kept" title="Your edits of this song are kept: it opens without a new transcription">
                        Edits kept
                      </span>
                    ) : (
                      <span aria-hidden />
                    )}
                    <span className="recent__time num">{recentTime(f.openedAt, now)}</span>
                  </button>
                  <Tooltip content="Remove from recent">
                    <Button variant="ghost" size="sm" aria-label="Remove from recent" onClick={() => removeRecentFile(f.path)}>
                      <X size={14} aria-hidden />
                    </Button>
                  </Tooltip>
                </li>
              ))}
            </ul>
          </section>
        )}

        <div className="welcome__actions">
          <Button variant="secondary" onClick={() => useUi.getState().openBatch()}>
            <Layers size={16} aria-hidden /> Batch process multiple files
          </Button>
          <Button variant="secondary" onClick={() => openAccount("settings")}>
            <Settings size={16} aria-hidden /> Settings
          </Button>
        </div>
      </div>
      <footer className="welcome__footer">
        <p className="muted small">Tessaro catches nearly everything, but give the result a quick listen before you publish.</p>
        <div className="welcome__links">
          <Button variant="ghost" size="sm" onClick={() => openExternal(sitePages.features())}>
            <Sparkles size={14} aria-hidden /> All features
          </Button>
          <Button variant="ghost" size="sm" onClick={() => openExternal(sitePages.support())}>
            <LifeBuoy size={14} aria-hidden /> Help &amp; support
          </Button>
        </div>
      </footer>
    </main>
  );
}
