// The waveform of the source being heard, drawn from the player's precomputed peaks and bound
// to the player's media element, with the transcript's words and the selection as regions.
import { useDeferredValue, useEffect, useRef, useState, type PointerEvent } from "react";
import WaveSurfer from "wavesurfer.js";
import RegionsPlugin, { type Region } from "wavesurfer.js/dist/plugins/regions.esm.js";
import TimelinePlugin, { type TimelinePluginOptions } from "wavesurfer.js/dist/plugins/timeline.esm.js";
import { ChevronDown, ChevronUp, CircleHelp, Pause, Play } from "lucide-react";
import { clock } from "../lib/limits";
import { logLine } from "../lib/log";
import { KEYS, readWaveformCollapsed, writeBool } from "../lib/storage";
import { normalizeError, withPrefix } from "../lib/errors";
import { RegionBar } from "../editor/RegionBar";
import { useEditor } from "../stores/editor";
import { setActiveRegion } from "../stores/regions";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { Button } from "../ui/Button";
import { Slider } from "../ui/Slider";
import { Spinner } from "../ui/Spinner";
import { Tooltip } from "../ui/Tooltip";
import { player } from "./audioPlayer";
import { effectOf } from "../lib/effects";

// A strip in the effect's colour along the top of a region. The view draws in a shadow tree,
// which inherits custom properties but not our style sheets.
function effectStrip(action: string | undefined): HTMLElement {
  const el = document.createElement("div");
  el.style.cssText = `position:absolute;left:0;right:0;top:0;height:4px;background:var(${effectOf(action).colour})`;
  return el;
}

// The time labels under the bars, as m:ss like every other time on the page. Their band is
// opaque and stacked over the regions and the cursor, which would otherwise reach into it in red
// and white: what lies behind a label is always the panel's own surface. Every label is drawn at
// full strength: the view's default fades the labels between the main ones to a quarter,
// unreadable on a dark panel. The text takes the band's top line and the unlabelled ticks its
// foot (editor.css), so a tick never crosses a label however close the zoom packs them.
const TIMELINE: TimelinePluginOptions = {
  height: 20,
  secondaryLabelOpacity: 1,
  formatTimeCallback: clock,
  style: {
    lineHeight: "14px",
    color: "var(--text-muted)",
    background: "var(--surface-1)",
    fontSize: "var(--text-sm)",
    fontVariantNumeric: "tabular-nums",
    zIndex: "6",
  },
};

const READY_POLL_MS = 500;
// Compact under a laptop's height, so that the transcript keeps the room; full on tall screens.
const viewHeight = () => (window.innerHeight >= 960 ? 112 : 64);

// The take the player has active: the edited output once it is ready and chosen, else the song.
function useShownSource(): string | null {
  const file = useMessages((s) => s.selectedFile);
  const edited = useMessages((s) => s.editedOutputPath);
  const editedReady = useMessages((s) => s.editedReady);
  const active = usePlayer((s) => s.activeTrack);
  return active === "edited" && editedReady && edited ? edited : file;
}

export function Controls({ collapsed, toggleCollapsed }: { collapsed: boolean; toggleCollapsed: () => void }) {
  const file = useMessages((s) => s.selectedFile);
  const editedReady = useMessages((s) => s.editedReady);
  const playing = usePlayer((s) => s.playing);
  const track = usePlayer((s) => s.playingTrack);
  // A discarded export leaves "edited" chosen with nothing to play: the song is what is heard
  // then, so the original take is the one shown pressed.
  const chosen = usePlayer((s) => s.activeTrack);
  const active = chosen === "edited" && !editedReady ? "original" : chosen;
  const position = usePlayer((s) => s.position);
  const duration = usePlayer((s) => s.duration);
  const zoom = usePlayer((s) => s.zoom);
  const volume = usePlayer((s) => s.volume);
  const p = usePlayer.getState;
  return (
    <div className="wave__controls">
      {file && (
        <>
          <Button
            variant="primary"
            size="sm"
            className={`wave__play wave__play--${track ?? "none"}`}
            onClick={() => void p().togglePlay()}
            data-testid="wave-play"
          >
            {playing ? <Pause size={14} aria-hidden /> : <Play size={14} aria-hidden />} {playing ? "Pause" : "Play"}
          </Button>
          <div className="wave__tracks" role="group" aria-label="Track">
            <Tooltip content="Play the original audio">
              <Button
                size="sm"
                variant={active === "original" ? "secondary" : "ghost"}
                aria-pressed={active === "original"}
                onClick={() => void p().selectTrack("original")}
              >
                Original
              </Button>
            </Tooltip>
            <Tooltip content={editedReady ? "Play the edited audio" : "Process your edits to compare against the edited audio"}>
              <span tabIndex={editedReady ? undefined : 0}>
                <Button
                  size="sm"
                  variant={active === "edited" ? "secondary" : "ghost"}
                  aria-pressed={active === "edited"}
                  disabled={!editedReady}
                  onClick={() => void p().selectTrack("edited")}
                >
                  Edited
                </Button>
              </span>
            </Tooltip>
          </div>
        </>
      )}
      <span className="wave__time num" data-testid="wave-time">
        {clock(position)} / {clock(duration)}
      </span>
      <span className="wave__spacer" />
      {!collapsed && (
        <label className="wave__slider">
          <span className="muted small">Zoom</span>
          <Slider label="Zoom" value={zoom} min={0} max={200} step={5} onValueChange={(v) => p().set({ zoom: v })} />
        </label>
      )}
      <label className="wave__slider">
        <span className="muted small">Volume</span>
        <Slider
          label="Volume"
          value={volume}
          min={0}
          max={1}
          step={0.01}
          onValueChange={(v) => {
            p().set({ volume: v });
            player().setVolume(v);
          }}
        />
      </label>
      <Tooltip
        content={
          <div className="wave__help">
            <strong>Mark a manual region</strong>
            <ol>
              <li>Click the waveform to seek to where the region starts.</li>
              <li>Press “Set start”.</li>
              <li>Seek to where it ends and press “Set end”.</li>
            </ol>
            <p>Click anywhere on the waveform to seek while playing.</p>
          </div>
        }
      >
        <Button variant="ghost" size="sm" aria-label="How to use the waveform">
          <CircleHelp size={14} aria-hidden />
        </Button>
      </Tooltip>
      <Tooltip content={collapsed ? "Expand waveform" : "Collapse waveform"}>
        <Button variant="ghost" size="sm" aria-label={collapsed ? "Expand waveform" : "Collapse waveform"} onClick={toggleCollapsed}>
          {collapsed ? <ChevronDown size={14} aria-hidden /> : <ChevronUp size={14} aria-hidden />}
        </Button>
      </Tooltip>
    </div>
  );
}

export function WaveformPanel() {
  const file = useMessages((s) => s.selectedFile);
  const busy = useMessages((s) => s.busy);
  const loading = useMessages((s) => s.loadingMessage);
  const transcript = useEditor((s) => s.transcript);
  // The selection's marks may trail the click by a frame; the transcript's highlight may not.
  const selection = useDeferredValue(useEditor((s) => s.selection));
  const knownDuration = useEditor((s) => s.knownDuration);
  const manual = useEditor((s) => s.regions);
  const activeRegion = useEditor((s) => s.activeRegionId);
  const pendingStart = useEditor((s) => s.pendingStart);
  const defaultRegionEffect = useEditor((s) => s.defaultRegionEffect);
  const error = usePlayer((s) => s.waveformError);
  const ready = usePlayer((s) => s.waveformReady);
  const zoom = usePlayer((s) => s.zoom);
  const [collapsed, setCollapsed] = useState(readWaveformCollapsed);
  const [view, setView] = useState<{ ws: WaveSurfer; regions: RegionsPlugin } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const shown = useShownSource();

  // A new source: load it into the player, then build a view over its peaks.
  useEffect(() => {
    const set = usePlayer.getState().set;
    if (!shown || collapsed) {
      set({ waveformReady: false });
      return;
    }
    let live = true;
    let ws: WaveSurfer | null = null;
    let poll: ReturnType<typeof setInterval> | undefined;
    set({ waveformReady: false });
    // A mark on another source's timeline means nothing here.
    useEditor.setState({ pendingStart: null, pendingEnd: null });
    (async () => {
      try {
        if (!(await player().setSource(shown)) || !live) return;
      } catch (err) {
        if (live) set({ waveformError: withPrefix("Failed to load audio: ", normalizeError(err)) });
        return;
      }
      const p = player();
      const media = p.media;
      logLine(`[audio] track=${usePlayer.getState().playingTrack ?? "idle"} loaded source=${shown}`);
      const d = media.duration;
      if (Number.isFinite(d) && d > 0) set({ duration: d });
      set({ waveformError: "" });
      const peaks = await p.peaksFor(shown);
      if (!live) return;
      if (!peaks || !box.current) {
        set({ waveformError: "Could not decode this audio to draw a waveform. Playback still works." });
        return;
      }
      const regions = RegionsPlugin.create();
      ws = WaveSurfer.create({
        container: box.current,
        height: viewHeight(),
        barWidth: 2,
        barGap: 1,
        barRadius: 2,
        cursorWidth: 2,
        normalize: true,
        fillParent: true,
        interact: false,
        media,
        peaks: peaks.channels,
        duration: Number.isFinite(d) && d > 0 ? d : peaks.duration,
        waveColor: "rgb(110, 110, 120)",
        progressColor: "rgb(56, 189, 248)",
        cursorColor: "rgb(236, 236, 238)",
        plugins: [regions, TimelinePlugin.create(TIMELINE)],
      });
      const markReady = () => {
        clearInterval(poll);
        if (!live) return;
        set({ waveformReady: true, duration: ws!.getDuration() });
        setView({ ws: ws!, regions });
        // A take switched to while paused sits mid-song; the view draws its progress only on the
        // element's time updates, so it is given one.
        if (media.currentTime > 0) media.dispatchEvent(new Event("timeupdate"));
      };
      ws.on("ready", markReady);
      poll = setInterval(() => {
        if (ws && ws.getDuration() > 0) markReady();
      }, READY_POLL_MS);
      // A switch of takes pauses this view's element before the view goes: only the element
      // heard speaks for the player.
      const heard = () => player().media === media;
      ws.on("timeupdate", (t) => heard() && set({ position: t }));
      ws.on("play", () => heard() && set({ playing: true }));
      ws.on("pause", () => heard() && set({ playing: false }));
      ws.on("finish", () => heard() && set({ playing: false, position: 0 }));
      ws.on("error", (e) => set({ waveformError: normalizeError(e) }));
    })();
    return () => {
      live = false;
      clearInterval(poll);
      ws?.destroy();
      setView(null);
    };
  }, [shown, collapsed]);

  useEffect(() => {
    if (view && ready) view.ws.zoom(zoom);
  }, [view, ready, zoom]);

  // Regions: every word faintly (redrawn with the transcript), the selection in red (only what
  // changed, so a click in a long transcript stays quick).
  const wordRegions = useRef<Region[]>([]);
  const selRegions = useRef(new Map<string, Region>());
  useEffect(() => {
    // A new view starts without regions.
    wordRegions.current = [];
    selRegions.current = new Map();
  }, [view]);
  useEffect(() => {
    if (!view || !ready) return;
    for (const r of wordRegions.current) r.remove();
    wordRegions.current = (transcript?.words ?? []).map((w, i) =>
      view.regions.addRegion({ id: `word-${i}`, start: w.start, end: w.end, color: "rgba(255, 255, 255, 0.05)", drag: false, resize: false }),
    );
  }, [view, ready, transcript]);
  useEffect(() => {
    if (!view || !ready) return;
    const want = new Map<string, (typeof selection)[number]>(selection.map((e) => [`sel-${e.start}-${e.end}-${e.action}`, e]));
    for (const [id, r] of selRegions.current)
      if (!want.has(id)) {
        r.remove();
        selRegions.current.delete(id);
      }
    for (const [id, e] of want)
      if (!selRegions.current.has(id))
        selRegions.current.set(
          id,
          view.regions.addRegion({
            id,
            start: e.start,
            end: e.end,
            color: "rgba(248, 113, 113, 0.3)",
            content: effectStrip(e.action),
            drag: false,
            resize: false,
          }),
        );
  }, [view, ready, selection]);

  // Manual regions over the words and the selection, the active one strongest, and the pending
  // start as a thin marker. Few enough to redraw whole.
  const manualRegions = useRef<Region[]>([]);
  useEffect(() => {
    manualRegions.current = [];
  }, [view]);
  useEffect(() => {
    if (!view || !ready) return;
    for (const r of manualRegions.current) r.remove();
    manualRegions.current = manual.map((m) =>
      view.regions.addRegion({
        id: m.id,
        start: m.start,
        end: m.end,
        color: m.id === activeRegion ? "rgba(239, 68, 68, 0.78)" : "rgba(239, 68, 68, 0.55)",
        content: effectStrip(m.effect || useEditor.getState().defaultRegionEffect),
        drag: false,
        resize: false,
      }),
    );
    if (pendingStart !== null)
      manualRegions.current.push(
        view.regions.addRegion({ id: "pending-start", start: pendingStart, end: pendingStart + 0.1, color: "rgb(248, 113, 113)", drag: false, resize: false }),
      );
  }, [view, ready, manual, activeRegion, pendingStart, defaultRegionEffect]);

  // The time under the pointer, or null when no duration is known.
  const timeAt = (e: PointerEvent): number | null => {
    if (!view) return null;
    const r = view.ws.getWrapper().getBoundingClientRect();
    const frac = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
    const m = player().media;
    const d = Number.isFinite(m.duration) && m.duration > 0 ? m.duration : knownDuration > 0 ? knownDuration : view.ws.getDuration();
    return d > 0 ? frac * d : null;
  };
  const seekFrom = (e: PointerEvent) => {
    const t = timeAt(e);
    if (!view || t === null) return;
    view.ws.setTime(t);
    usePlayer.getState().set({ position: t });
  };
  // A press on a manual region makes it the active one; anywhere else clears the active one.
  const pickRegion = (e: PointerEvent) => {
    const t = timeAt(e);
    const hit = t === null ? undefined : [...manual].reverse().find((m) => t >= m.start && t <= m.end);
    setActiveRegion(hit?.id ?? null);
  };

  const toggleCollapsed = () => {
    writeBool(KEYS.waveformCollapsed, !collapsed);
    setCollapsed(!collapsed);
  };

  let body: React.ReactNode = null;
  if (error)
    body = (
      <div className="wave__state" role="alert" data-testid="waveform-error">
        <strong>Waveform Error</strong>
        <p className="muted small">{error}</p>
      </div>
    );
  else if (!file && !knownDuration)
    body = (
      <div className="wave__state">
        <strong>No Audio Loaded</strong>
        <p className="muted small">Select an audio file and transcribe it to view the waveform.</p>
      </div>
    );
  return (
    <section className={["wave", collapsed ? "is-collapsed" : ""].join(" ")} aria-label="Waveform" data-testid="waveform-panel">
      <Controls collapsed={collapsed} toggleCollapsed={toggleCollapsed} />
      {busy && !transcript && (
        <div className="wave__strip" data-testid="wave-strip">
          <Spinner size={14} />
          <span>{loading || "Preparing transcription…"}</span>
          <span className="muted small">You can keep reviewing the waveform while this runs.</span>
        </div>
      )}
      {file && <RegionBar />}
      {!collapsed && (
        <div className="wave__area">
          {body}
          {!body && file && !ready && (
            <div className="wave__state wave__state--overlay">
              <Spinner size={16} />
              <span>Loading waveform...</span>
            </div>
          )}
          <div
            ref={box}
            className="wave__view"
            hidden={!!body}
            data-testid="waveform"
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              e.currentTarget.setPointerCapture(e.pointerId);
              pickRegion(e);
              seekFrom(e);
            }}
            onPointerMove={(e) => {
              if (e.currentTarget.hasPointerCapture(e.pointerId)) seekFrom(e);
            }}
            onPointerUp={(e) => {
              if (!e.currentTarget.hasPointerCapture(e.pointerId)) return;
              seekFrom(e);
              e.currentTarget.releasePointerCapture(e.pointerId);
            }}
          />
        </div>
      )}
    </section>
  );
}
