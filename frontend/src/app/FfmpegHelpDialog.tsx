// How to install FFmpeg, shown after a transcription or export failed for want of it: the
// running platform's own way first.
import { useState } from "react";
import { environmentReport } from "../config";
import { copyText } from "../lib/clipboard";
import { useMessages } from "../stores/messages";
import { useUi } from "../stores/ui";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { openExternal } from "./openExternal";

const HOMEBREW_SITE = "https://brew.sh";
const FFMPEG_DOWNLOADS = "https://ffmpeg.org/download.html";

function Command({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div className="ffhelp__cmd">
      <code className="mono">{text}</code>
      <Button
        size="sm"
        aria-label={`Copy ${text}`}
        onClick={(e) =>
          void copyText(text, e.currentTarget.parentElement ?? undefined).then((ok) => {
            setCopied(ok);
            if (ok) setTimeout(() => setCopied(false), 1500);
          })
        }
      >
        Copy
      </Button>
      <span className="sr-only" role="status">
        {copied ? "Copied" : ""}
      </span>
    </div>
  );
}

function Link({ href, children }: { href: string; children: React.ReactNode }) {
  return (
    <a
      href={href}
      onClick={(e) => {
        e.preventDefault();
        openExternal(href);
      }}
    >
      {children}
    </a>
  );
}

function Linux() {
  return (
    <section className="ffhelp__section" aria-labelledby="ffhelp-linux">
      <h3 id="ffhelp-linux">Linux (apt)</h3>
      <p className="muted small">Easiest option on Debian and Ubuntu. Run in a terminal.</p>
      <Command text="sudo apt install ffmpeg" />
      <p className="muted small">On other distributions, install the “ffmpeg” package with your package manager.</p>
    </section>
  );
}

function MacOs() {
  return (
    <section className="ffhelp__section" aria-labelledby="ffhelp-macos">
      <h3 id="ffhelp-macos">macOS (Homebrew)</h3>
      <p className="muted small">
        Easiest option. Homebrew itself must be installed first from <Link href={HOMEBREW_SITE}>brew.sh</Link>.
      </p>
      <Command text="brew install ffmpeg" />
      <p className="small">No Homebrew?</p>
      <ol className="muted small">
        <li>
          Open <Link href={HOMEBREW_SITE}>brew.sh</Link>
        </li>
        <li>Follow its “Install Homebrew” instructions</li>
        <li>Run the command above</li>
      </ol>
    </section>
  );
}

function Windows() {
  return (
    <section className="ffhelp__section" aria-labelledby="ffhelp-windows">
      <h3 id="ffhelp-windows">Windows (winget)</h3>
      <p className="muted small">Easiest option (Windows 10/11). Run in PowerShell.</p>
      <Command text="winget install Gyan.FFmpeg" />
      <p className="small">No winget or prefer a download?</p>
      <ol className="muted small ffhelp__steps">
        <li>
          1. Download a Windows build (ZIP): <Link href={FFMPEG_DOWNLOADS}>ffmpeg.org/download</Link>
        </li>
        <li>2. Extract it</li>
        <li>3. Add the extracted “bin” folder to your PATH</li>
      </ol>
    </section>
  );
}

export const ffmpegMissing = (message: string) => message.toLowerCase().includes("ffmpeg not found");

export function FfmpegHelpDialog() {
  const flag = useUi((s) => s.ffmpegHelpOpen);
  const error = useMessages((s) => s.errorMessage);
  const close = () => useUi.getState().setFfmpegHelpOpen(false);
  const open = flag && ffmpegMissing(error);
  const platform = environmentReport()?.platform ?? (/linux/i.test(navigator.userAgent) ? "linux" : "");
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && close()}
      title="FFmpeg Required"
      description="This app couldn’t find FFmpeg. It will use the bundled copy when available, otherwise it tries your system PATH."
      className="ffhelp"
      footer={
        <Button variant="primary" onClick={close}>
          Close
        </Button>
      }
    >
      {platform === "linux" && <Linux />}
      <MacOs />
      <Windows />
      {platform !== "linux" && <Linux />}
      <p className="muted small">Tip: after installing, restart this app so it can detect FFmpeg.</p>
      <p className="small break" data-testid="ffhelp-error">
        Current error: {error}
      </p>
    </Dialog>
  );
}
