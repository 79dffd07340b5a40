// Settings, top to bottom. The batch tool's status card takes the first place with the batch
// screen.
import { useEffect, useId, useRef, useState } from "react";
import { Button } from "../ui/Button";
import { Checkbox } from "../ui/Checkbox";
import { App } from "../bridge/methods";
import { formatCount, versionLine } from "../lib/format";
import { SUFFIX_MESSAGE, exportFileName, isSuffixValid, suffixInForce } from "../lib/suffix";
import type { OutputFormat } from "../lib/storage";
import { useAppInfo } from "../stores/appInfo";
import { CliCard } from "./CliCard";
import { useAppUpdate } from "../stores/appUpdate";
import { useMessages } from "../stores/messages";
import { useSettings } from "../stores/settings";
import { useWords } from "../stores/words";
import { useKept } from "../stores/kept";
import { openExternal } from "../app/openExternal";
import { sitePages } from "../config";
import { ffmpegVersionShown } from "../lib/ffmpeg";

function FfmpegSection() {
  const ffmpeg = useAppInfo((s) => s.ffmpeg);
  const found = ffmpeg?.found === true;
  return (
    <section className="settings-section" data-testid="ffmpeg-status">
      <div className="ffmpeg">
        <span className={`dot ${found ? "dot--ok" : "dot--bad"}`} aria-hidden />
        <span>{found ? `FFmpeg ${ffmpegVersionShown(ffmpeg!.version)}`.trimEnd() : "FFmpeg not found"}</span>
      </div>
      {found && <p className="muted small mono">{ffmpeg!.path}</p>}
    </section>
  );
}

function AiSection() {
  const enabled = useSettings((s) => s.aiSettings?.enabled ?? false);
  const load = useSettings((s) => s.loadAISettings);
  const save = useSettings((s) => s.saveAISettings);
  const [ready, setReady] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  // Asked again every time the tab is shown.
  useEffect(() => {
    let live = true;
    load().then(
      () => live && (setReady(true), setError("")),
      () => live && setError("Could not load this setting. Reopen Settings to try again."),
    );
    return () => {
      live = false;
    };
  }, [load]);
  const change = async (on: boolean) => {
    setSaving(true);
    setError("");
    try {
      await save(on);
    } catch {
      setError("Could not save this setting. Try again.");
    } finally {
      setSaving(false);
    }
  };
  return (
    <section className="settings-section" data-testid="ai-review">
      <h3 className="section-title">AI review</h3>
      <p className="muted small">
        After transcription, AI reads the lyrics and selects words to clean that the word list missed. Uses your Tessaro account.
      </p>
      <Checkbox label="On" checked={enabled} disabled={!ready || saving} onCheckedChange={(v) => void change(v)} />
      {error && <p className="text-danger small">{error}</p>}
    </section>
  );
}

function OutputFormatSection() {
  const format = useSettings((s) => s.outputFormat);
  const setFormat = useSettings((s) => s.setOutputFormat);
  const choose = (f: OutputFormat) => {
    setFormat(f).catch((err: unknown) => console.warn("[settings] output format not saved", err));
  };
  return (
    <section className="settings-section">
      <h3 className="section-title">Batch Processing</h3>
      <p className="label">Default Output Format</p>
      <p className="muted small">MP3 for compatibility. Opus for smaller files, same quality.</p>
      <div className="segmented" role="group" aria-label="Default Output Format">
        {(["mp3", "opus"] as const).map((f) => (
          <button key={f} type="button" className="segmented__item" aria-pressed={format === f} onClick={() => choose(f)}>
            {f === "mp3" ? "MP3" : "Opus"}
          </button>
        ))}
      </div>
    </section>
  );
}

function SuffixSection() {
  const enabled = useSettings((s) => s.suffixEnabled);
  const suffix = useSettings((s) => s.suffix);
  const format = useSettings((s) => s.outputFormat);
  const setEnabled = useSettings((s) => s.setSuffixEnabled);
  const setSuffix = useSettings((s) => s.setSuffix);
  const file = useMessages((s) => s.selectedFile);
  const id = useId();
  const valid = isSuffixValid(suffix);
  return (
    <section className="settings-section" data-testid="suffix">
      <Checkbox label="Add a filename suffix" checked={enabled} onCheckedChange={setEnabled} />
      <div className="field">
        <label htmlFor={id}>Suffix</label>
        <input
          id={id}
          className="input"
          spellCheck={false}
          disabled={!enabled}
          value={suffix}
          aria-invalid={!valid || undefined}
          aria-describedby={`${id}-help`}
          onChange={(e) => setSuffix(e.target.value)}
        />
        <p id={`${id}-help`} className="muted small">
          Applies to single-track and batch exports. Type any spaces or separators you want, for example _edited or “ (edited)”.
        </p>
        {!valid && (
          <p className="text-danger small" role="alert" data-testid="suffix-error">
            {SUFFIX_MESSAGE}
          </p>
        )}
      </div>
      <p className="label">Filename preview</p>
      <p className="preview mono" data-testid="suffix-preview">
        {exportFileName(file, suffixInForce(enabled, suffix), format)}
      </p>
    </section>
  );
}

function WordListSection() {
  const count = useWords((s) => s.words.size);
  const updatedAt = useWords((s) => s.updatedAt);
  const loading = useWords((s) => s.loading);
  const refresh = useWords((s) => s.refresh);
  const [message, setMessage] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = (text: string) => {
    setMessage(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setMessage(""), 4000);
  };
  const run = async () => {
    const list = await refresh();
    if (!list) return show("Failed to refresh database");
    try {
      await App.SaveBadWordsCache(list);
      show("Database refreshed successfully");
    } catch {
      show("Refreshed but failed to save cache");
    }
  };
  return (
    <section className="settings-section" data-testid="word-list">
      <h3 className="section-title">Bad Words Database</h3>
      <dl className="kv">
        <dt>Words</dt>
        <dd className="num" data-testid="word-count">
          {formatCount(count)}
        </dd>
        {updatedAt !== null && (
          <>
            <dt>Updated</dt>
            <dd>{new Date(updatedAt).toLocaleString()}</dd>
          </>
        )}
      </dl>
      <div className="row">
        <span className="muted small">Pull latest blocklist from server</span>
        <Button size="sm" disabled={loading} onClick={() => void run()}>
          {loading ? "Refreshing..." : "Refresh"}
        </Button>
      </div>
      {message && (
        <p className={`small ${message.includes("Failed") ? "text-danger" : "text-success"}`} role="status">
          {message}
        </p>
      )}
    </section>
  );
}

const megabytes = (bytes: number) =>
  bytes < 1048576 ? `${Math.max(1, Math.round(bytes / 1024))} KB` : `${(bytes / 1048576).toFixed(bytes < 10 * 1048576 ? 1 : 0)} MB`;

function KeptSection() {
  const reviews = useKept((s) => s.reviews);
  const total = useKept((s) => s.totalBytes);
  const max = useKept((s) => s.maxTotalBytes);
  const key = useKept((s) => s.key);
  const error = useKept((s) => s.error);
  const [asking, setAsking] = useState(false);
  const [working, setWorking] = useState(false);
  const [done, setDone] = useState("");
  useEffect(() => void useKept.getState().refresh(), []);
  const count = reviews?.length ?? 0;
  const thisKept = !!key && !!reviews?.some((r) => r.key === key);
  const run = async (what: () => Promise<void>, note: string) => {
    setWorking(true);
    setDone("");
    await what();
    setWorking(false);
    setAsking(false);
    if (!useKept.getState().error) setDone(note);
  };
  return (
    <section className="settings-section" data-testid="kept-edits">
      <h3 className="section-title">Kept edits</h3>
      <p className="muted small">
        Each song’s transcript, AI review and edits are kept on this computer, so a song you open again comes back as you left it,
        without a new transcription.
      </p>
      <p className="small" data-testid="kept-count">
        {count === 0
          ? "No songs have kept edits."
          : `${count === 1 ? "1 song has" : `${count} songs have`} kept edits (${megabytes(total)} of ${megabytes(max)}; past that the oldest are forgotten first).`}
      </p>
      <div className="row">
        <span className="muted small">{key ? "The open song’s kept edits." : "Open a song to forget its edits alone."}</span>
        <Button size="sm" disabled={!thisKept || working} onClick={() => void run(() => useKept.getState().forgetSong(), "This song’s kept edits were forgotten.")}>
          Forget this song
        </Button>
      </div>
      <div className="row">
        <span className="muted small">Every song’s kept edits.</span>
        <Button size="sm" variant="danger" disabled={count === 0 || working || asking} onClick={() => setAsking(true)}>
          Forget all…
        </Button>
      </div>
      {asking && (
        <div className="kept-confirm" role="group" aria-labelledby="kept-confirm-text">
          <p id="kept-confirm-text" className="small">
            Forget the kept edits of {count === 1 ? "1 song" : `${count} songs`}? Songs you open again will be transcribed again. This cannot be
            undone.
          </p>
          <div className="row row--start">
            <Button size="sm" variant="danger" disabled={working} onClick={() => void run(() => useKept.getState().forgetAll(), "All kept edits were forgotten.")}>
              Forget all kept edits
            </Button>
            <Button size="sm" variant="ghost" disabled={working} onClick={() => setAsking(false)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
      {(error || done) && (
        <p className={`small ${error ? "text-danger" : "text-success"}`} role="status" data-testid="kept-note">
          {error || done}
        </p>
      )}
    </section>
  );
}

function SupportSection() {
  return (
    <section className="settings-section">
      <h3 className="section-title">Need help?</h3>
      <div className="row">
        <span className="muted small">Visit our support page for docs and contact options.</span>
        <Button size="sm" onClick={() => openExternal(sitePages.support())}>
          Open Support
        </Button>
      </div>
    </section>
  );
}

function UpdatesSection() {
  const status = useAppUpdate((s) => s.status);
  const update = useAppUpdate((s) => s.update);
  const openError = useAppUpdate((s) => s.openError);
  const opening = useAppUpdate((s) => s.opening);
  const check = useAppUpdate((s) => s.check);
  const openDownload = useAppUpdate((s) => s.openDownload);
  const onStartup = useSettings((s) => s.checkUpdatesOnStartup);
  const setOnStartup = useSettings((s) => s.setCheckUpdatesOnStartup);
  const checking = status === "checking";
  const note =
    openError ? "Couldn’t open the download" : status === "current" ? "Up to date" : status === "check-error" ? "Couldn’t check for updates" : "";
  return (
    <section className="settings-section" data-testid="app-updates">
      <h3 className="section-title">App updates</h3>
      <Checkbox label="Check for updates on startup" checked={onStartup} onCheckedChange={setOnStartup} />
      <div className="row row--start">
        <Button size="sm" disabled={checking || opening} onClick={() => void check(true)}>
          {checking ? "Checking…" : status === "check-error" ? "Retry check" : "Check for updates"}
        </Button>
        {status === "available" && update && (
          <Button size="sm" variant="primary" disabled={opening} onClick={() => void openDownload()}>
            {opening ? "Opening…" : openError ? "Retry download" : `Download ${update.version}`}
          </Button>
        )}
      </div>
      {note && (
        <p className={`small ${note === "Up to date" ? "text-success" : "text-danger"}`} role="status" data-testid="update-note">
          {note}
        </p>
      )}
    </section>
  );
}

export function SettingsTab() {
  const info = useAppInfo((s) => s.info);
  return (
    <div className="tab-pane">
      <CliCard />
      <FfmpegSection />
      <AiSection />
      <OutputFormatSection />
      <SuffixSection />
      <WordListSection />
      <KeptSection />
      <SupportSection />
      <UpdatesSection />
      <p className="muted small version" data-testid="version-line">
        {versionLine(info?.version, info?.gitCommit)}
      </p>
    </div>
  );
}
