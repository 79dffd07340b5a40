// A stand-in for the welcome screen: open a song, reach the settings. The full screen (recent
// files, drop zone, batch) comes with the editor.
import { FileAudio, Settings } from "lucide-react";
import { Button } from "../ui/Button";
import { App } from "../bridge/methods";
import { normalizeError } from "../lib/errors";
import { useMessages } from "../stores/messages";
import { useUi } from "../stores/ui";

export function Welcome() {
  const file = useMessages((s) => s.selectedFile);
  const selectFile = useMessages((s) => s.selectFile);
  const setError = useMessages((s) => s.setError);
  const openAccount = useUi((s) => s.openAccount);
  const open = async () => {
    try {
      const path = await App.SelectAudioFile();
      if (path) selectFile(path);
    } catch (err) {
      setError(normalizeError(err));
    }
  };
  return (
    <main className="welcome" data-testid="welcome-screen">
      <h1 className="welcome__title">Clean a song</h1>
      <p className="welcome__lead">Open an MP3, WAV or Opus file to transcribe it and choose the words to clean.</p>
      <div className="welcome__actions">
        <Button variant="primary" size="lg" onClick={() => void open()}>
          <FileAudio size={16} aria-hidden /> Open a song
        </Button>
        <Button variant="secondary" size="lg" onClick={() => openAccount("settings")}>
          <Settings size={16} aria-hidden /> Settings
        </Button>
      </div>
      {file && (
        <section className="welcome__file" data-testid="selected-file">
          <span className="welcome__file-label">Selected</span>
          <code>{file}</code>
          <Button variant="ghost" size="sm" onClick={() => selectFile(null)}>
            Clear
          </Button>
        </section>
      )}
    </main>
  );
}
