// A placeholder start screen: who we are and whether FFmpeg is there, read through the bridge.
import { useEffect, useState } from "react";
import { App } from "./bridge/methods";
import { on } from "./bridge/bridge";
import type { AppInfo, FfmpegStatus } from "./bridge/types";
import { runtimeConfig } from "./config";

type Load<T> = { state: "loading" } | { state: "ok"; value: T } | { state: "error"; message: string };

function useCall<T>(run: () => Promise<T>): Load<T> {
  const [load, setLoad] = useState<Load<T>>({ state: "loading" });
  useEffect(() => {
    let live = true;
    run().then(
      (value) => live && setLoad({ state: "ok", value }),
      (err: unknown) => live && setLoad({ state: "error", message: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return load;
}

export function StartScreen() {
  const info = useCall<AppInfo>(() => App.GetAppInfo());
  const ffmpeg = useCall<FfmpegStatus>(() => App.FfmpegStatus());
  const [dropped, setDropped] = useState<string[]>([]);
  useEffect(() => on("files:dropped", (paths) => setDropped(paths ?? [])), []);
  const cfg = runtimeConfig();

  return (
    <main className="start">
      <header className="start__header">
        <img src="/logo.svg" alt="" width={56} height={56} />
        <h1>Tessaro Editor</h1>
      </header>
      <section className="card" data-testid="app-info">
        <h2>Application</h2>
        {info.state === "loading" && <p>Loading…</p>}
        {info.state === "error" && <p className="error">{info.message}</p>}
        {info.state === "ok" && (
          <dl>
            <dt>Version</dt>
            <dd data-testid="app-version">{info.value.version}</dd>
            <dt>Commit</dt>
            <dd>{info.value.gitCommit}</dd>
            <dt>Built</dt>
            <dd>{info.value.buildTime}</dd>
          </dl>
        )}
      </section>
      <section className="card" data-testid="ffmpeg-status">
        <h2>FFmpeg</h2>
        {ffmpeg.state === "loading" && <p>Checking…</p>}
        {ffmpeg.state === "error" && <p className="error">{ffmpeg.message}</p>}
        {ffmpeg.state === "ok" &&
          (ffmpeg.value.found ? (
            <p className="ok" data-testid="ffmpeg-found">
              {ffmpeg.value.version} <span className="muted">at {ffmpeg.value.path}</span>
            </p>
          ) : (
            <p className="error">{ffmpeg.value.error || "ffmpeg not found"}</p>
          ))}
      </section>
      <section className="card">
        <h2>Cloud</h2>
        <p className="muted" data-testid="cloud-url">{cfg.cloudUrl || "not configured"}</p>
      </section>
      {dropped.length > 0 && (
        <section className="card" data-testid="dropped">
          <h2>Dropped</h2>
          <ul>
            {dropped.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        </section>
      )}
    </main>
  );
}
