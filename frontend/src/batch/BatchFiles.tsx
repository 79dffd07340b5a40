// The files of the next run: the add area (the file dialog) and the list in the order added.
import { FilePlus2, Music, X } from "lucide-react";
import { Button } from "../ui/Button";
import { baseName } from "../lib/format";
import { useBatch } from "../stores/batch";

export function BatchFiles() {
  const files = useBatch((s) => s.files);
  const running = useBatch((s) => s.status === "running");
  const addFiles = useBatch((s) => s.addFiles);
  const removeFile = useBatch((s) => s.removeFile);
  const clearAll = useBatch((s) => s.clearAll);
  return (
    <section className="batch-panel" aria-labelledby="batch-files-title">
      <div className="batch-panel__head">
        <h2 id="batch-files-title" className="section-title">
          Files
        </h2>
        {files.length > 0 && !running && (
          <Button variant="ghost" size="sm" onClick={clearAll}>
            Clear all
          </Button>
        )}
      </div>
      <button type="button" className="dropzone dropzone--compact" onClick={() => void addFiles()} disabled={running} data-testid="batch-add">
        <FilePlus2 size={22} aria-hidden className="dropzone__icon" />
        <span className="dropzone__title--sm">Click to add audio files</span>
        <span className="dropzone__limits">MP3, WAV, Opus, FLAC, OGG, M4A, AAC, WMA</span>
      </button>
      {files.length > 0 && (
        <ul className="batch-files" aria-label="Files to process" data-testid="batch-files">
          {files.map((f, i) => (
            <li key={`${i}-${f}`} className="batch-files__item" title={f}>
              <Music size={14} aria-hidden className="batch-files__icon" />
              <span className="batch-files__name">{baseName(f)}</span>
              {!running && (
                <Button variant="ghost" size="sm" className="icon-only" aria-label={`Remove ${baseName(f)}`} onClick={() => removeFile(i)}>
                  <X size={14} aria-hidden />
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
