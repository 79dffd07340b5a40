// Position over the whole song, with the band of the lines now in view and a marker at every
// flagged or selected word.
import { useDeferredValue, useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { player } from "../player/audioPlayer";
import { clock } from "../lib/limits";
import { SEEK_STEP, seekTo } from "./review";
import { normalizeError } from "../lib/errors";
import { isFlagged, matchedNow, useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { activeWords, useWords } from "../stores/words";

export function SeekBar({ column }: { column: React.RefObject<HTMLDivElement | null> }) {
  const transcript = useEditor((s) => s.transcript);
  const selection = useDeferredValue(useEditor((s) => s.selection));
  const aiStatus = useEditor((s) => s.aiStatus);
  const list = useWords(activeWords);
  const playing = usePlayer((s) => s.playing);
  const position = usePlayer((s) => s.position);
  const duration = usePlayer((s) => s.duration);
  const track = useRef<HTMLDivElement>(null);
  const [band, setBand] = useState<[number, number] | null>(null);

  const markers = useMemo(() => {
    if (!transcript) return [];
    const state = { ...useEditor.getState(), transcript, aiStatus };
    const matched = new Set(matchedNow(transcript));
    const starts = new Set<number>();
    transcript.words.forEach((w, i) => {
      if (isFlagged(state, i, matched, list)) starts.add(w.start);
    });
    for (const e of selection) starts.add(e.start);
    return [...starts];
  }, [transcript, selection, aiStatus, list]);

  // The lines whose bottom is 40 px below the column's top and whose top is above its bottom.
  useEffect(() => {
    const col = column.current;
    if (!col) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const box = col.getBoundingClientRect();
      let from = Infinity;
      let to = -Infinity;
      col.querySelectorAll<HTMLElement>("[data-line]").forEach((el) => {
        const r = el.getBoundingClientRect();
        if (r.bottom > box.top + 40 && r.top < box.bottom) {
          from = Math.min(from, Number(el.dataset.start));
          to = Math.max(to, Number(el.dataset.end));
        }
      });
      setBand(Number.isFinite(from) ? [from, to] : null);
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    schedule();
    col.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    return () => {
      cancelAnimationFrame(frame);
      col.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
    };
  }, [column, transcript]);

  const fromPointer = (e: PointerEvent) => {
    const r = track.current!.getBoundingClientRect();
    seekTo(((e.clientX - r.left) / r.width) * duration);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      seekTo(position + (e.key === "ArrowLeft" ? -SEEK_STEP : SEEK_STEP));
    }
  };
  const toggle = async () => {
    try {
      if (usePlayer.getState().playing) player().pause();
      else await player().play();
    } catch (err) {
      useMessages.getState().setError(`Error playing audio: ${normalizeError(err)}`);
    }
  };
  const pct = (t: number) => `${duration > 0 ? Math.min(100, (t / duration) * 100) : 0}%`;

  return (
    <div className="seekbar" data-testid="seek-bar">
      <button
        type="button"
        className="seekbar__play"
        aria-label={playing ? "Pause audio" : "Play audio"}
        title={playing ? "Pause audio (Space)" : "Play audio (Space)"}
        aria-keyshortcuts="Space"
        onClick={() => void toggle()}
      >
        {playing ? "❚❚" : "▶"}
      </button>
      <div
        ref={track}
        className="seekbar__track"
        role="slider"
        tabIndex={0}
        aria-label="Seek audio and transcript"
        title="Seek: ← and → move 5 seconds"
        aria-valuemin={0}
        aria-valuemax={Math.round(duration)}
        aria-valuenow={Math.round(position)}
        aria-valuetext={`${clock(position)} of ${clock(duration)}`}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId);
          fromPointer(e);
        }}
        onPointerMove={(e) => {
          if (e.currentTarget.hasPointerCapture(e.pointerId)) fromPointer(e);
        }}
        onKeyDown={onKey}
      >
        {band && <span className="seekbar__band" style={{ left: pct(band[0]), width: `calc(${pct(band[1])} - ${pct(band[0])})` }} />}
        {markers.map((t) => (
          <span key={t} className="seekbar__marker" style={{ left: pct(t) }} />
        ))}
        <span className="seekbar__fill" style={{ width: pct(position) }} />
        <span className="seekbar__head" style={{ left: pct(position) }} />
      </div>
      <span className="seekbar__time num">
        {clock(position)} / {clock(duration)}
      </span>
    </div>
  );
}
