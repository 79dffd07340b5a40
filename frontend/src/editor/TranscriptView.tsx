// The transcript in timed lines; each word a button. The frame glows and returns to the top
// whenever work ends over a shown transcript.
import { memo, startTransition, useEffect, useMemo, useRef, useState } from "react";
import { Play, Square } from "lucide-react";
import { wordKey } from "../lib/aiReview";
import { clock } from "../lib/limits";
import { transcriptLines, type TranscriptLine } from "../lib/transcriptLines";
import type { ReviewedWord } from "../lib/aiReview";
import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { usePlayer } from "../stores/player";
import { Spinner } from "../ui/Spinner";
import { WordButton } from "./WordButton";
import { noteInteraction } from "./follow";
import { useReview } from "./review";
import { Legend } from "./Legend";

interface LineProps {
  line: TranscriptLine<ReviewedWord>;
  locked: boolean;
  focusable: boolean;
  current: boolean;
  playing: boolean;
  outlinedIndex: number;
  pass: number; // see the warm pass below
}

const Line = memo(function Line({ line, locked, focusable, current, playing, outlinedIndex }: LineProps) {
  return (
    <div className={["line", current ? "is-current" : ""].join(" ")} data-line={line.id} data-start={line.startTime} data-end={line.endTime}>
      <button
        type="button"
        className="line__play"
        aria-label={playing ? "Stop line" : "Play line"}
        onClick={() => void usePlayer.getState().playLine(line.id, line.startTime, line.endTime)}
      >
        {playing ? <Square size={12} aria-hidden /> : <Play size={12} aria-hidden />}
      </button>
      <span className="line__time num">
        {clock(line.startTime)} - {clock(line.endTime)}
      </span>
      <span className="line__words">
        {line.words.map((w, i) => {
          const index = line.firstIndex + i;
          return (
            <WordButton
              key={index}
              index={index}
              text={w.word}
              aiReason={w.aiReason}
              locked={locked}
              focusable={focusable}
              outlined={index === outlinedIndex}
            />
          );
        })}
      </span>
    </div>
  );
});

function Empty() {
  const busy = useMessages((s) => s.busy);
  const loading = useMessages((s) => s.loadingMessage);
  const error = useMessages((s) => s.errorMessage);
  const transcript = useEditor((s) => s.transcript);
  if (busy)
    return (
      <div className="transcript__empty" data-testid="transcript-empty">
        <Spinner size={28} />
        <p>{loading || "Preparing transcript…"}</p>
        <p className="muted small">The waveform and playback controls are ready while we finish transcription.</p>
      </div>
    );
  if (transcript && transcript.words.length === 0)
    return (
      <div className="transcript__empty" data-testid="transcript-empty">
        <p>Transcription completed, but no spoken words were returned.</p>
        <p className="muted small">Try retranscribing the file if you expected speech content.</p>
      </div>
    );
  if (error)
    return (
      <div className="transcript__empty" data-testid="transcript-empty">
        <p>Transcription failed. Use Retry Transcription below to try again.</p>
      </div>
    );
  return (
    <div className="transcript__empty" data-testid="transcript-empty">
      <p>Transcript will appear here once transcription is ready.</p>
    </div>
  );
}

export function TranscriptView({ column }: { column: React.RefObject<HTMLDivElement | null> }) {
  const transcript = useEditor((s) => s.transcript);
  const aiStatus = useEditor((s) => s.aiStatus);
  const jump = useEditor((s) => s.jumpTarget);
  const busy = useMessages((s) => s.busy);
  const playing = usePlayer((s) => s.playing);
  const position = usePlayer((s) => s.position);
  const playingLine = usePlayer((s) => s.playingLine);
  const frame = useRef<HTMLElement>(null);
  const [glow, setGlow] = useState(false);
  const [outlined, setOutlined] = useState(-1);

  const words = transcript?.words;
  const lines = useMemo(() => (words ? transcriptLines(words) : []), [words]);

  // React keeps two copies of a rendered component and makes the second on the first update
  // that reaches it: for a long transcript that was tens of milliseconds on the first word
  // click. One pass over the lines, which changes nothing on screen, makes them in the
  // background as soon as the lines appear.
  const [pass, setPass] = useState(0);
  useEffect(() => {
    if (lines.length === 0) return;
    const t = setTimeout(() => startTransition(() => setPass((p) => p + 1)), 0);
    return () => clearTimeout(t);
  }, [lines]);

  const currentLine = playing ? lines.find((l) => position >= l.startTime && position <= l.endTime)?.id : undefined;

  // Work ended over a shown transcript: back to the top, and a glow to draw the eye.
  const had = useRef({ busy, transcript });
  useEffect(() => {
    const before = had.current;
    had.current = { busy, transcript };
    if (busy || !transcript || (before.busy === busy && before.transcript === transcript)) return;
    // The transcript scrolls on its own, under everything else.
    if (column.current) column.current.scrollTop = 0;
    setGlow(true);
    const t = setTimeout(() => setGlow(false), 2000);
    return () => clearTimeout(t);
  }, [busy, transcript, column]);

  // A jump from the sidebar: the word to the centre, outlined for a moment.
  useEffect(() => {
    if (!jump || !words) return;
    const i = words.findIndex((w) => wordKey(w) === jump.key);
    if (i < 0) return;
    noteInteraction();
    column.current?.querySelector<HTMLElement>(`[data-index="${i}"]`)?.scrollIntoView({ block: "center" });
    useReview.setState({ cursor: i });
    setOutlined(i);
    const t = setTimeout(() => setOutlined(-1), 1500);
    return () => clearTimeout(t);
  }, [jump, words, column]);

  const locked = busy || aiStatus === "analyzing";
  const cursor = useReview((s) => s.cursor);
  return (
    <section ref={frame} className={["transcript", glow ? "is-glowing" : ""].join(" ")} aria-labelledby="transcript-heading" data-testid="transcript">
      <div className="transcript__head">
        <h2 id="transcript-heading">Transcript</h2>
        <Legend />
      </div>
      {!words || words.length === 0 ? (
        <Empty />
      ) : (
        // One stop for the review's keys: the cursor is its active descendant.
        <div
          ref={column}
          className="transcript__body"
          role="group"
          aria-label="Transcript words"
          aria-describedby="transcript-keys"
          aria-activedescendant={cursor !== null && cursor < words.length ? `word-${cursor}` : undefined}
          tabIndex={0}
          data-testid="transcript-words"
        >
          <span id="transcript-keys" className="sr-only">
            J and K or Up and Down go to the previous or next flagged word; Enter plays it; 1 to 8 choose its effect; Delete removes it. Press
            question mark for every shortcut.
          </span>
          {lines.map((l) => (
            <Line
              key={l.id}
              line={l}
              locked={locked}
              focusable={!busy}
              current={l.id === currentLine}
              playing={l.id === playingLine}
              pass={pass}
              outlinedIndex={outlined >= l.firstIndex && outlined < l.firstIndex + l.words.length ? outlined : -1}
            />
          ))}
          {aiStatus === "analyzing" && (
            <div className="transcript__veil" data-testid="transcript-veil">
              <p className="transcript__veil-title">Transcript editing is paused</p>
              <p className="muted">
                AI is checking the transcript for extra context-aware findings. Use “Skip AI review” above to continue with standard database
                detections now.
              </p>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
