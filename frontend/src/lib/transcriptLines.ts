// A transcript split into timed lines for reading: a line closes at 12 s, at a sentence end
// after 2 s, or at a comma after 7 s.
export interface LineRules {
  sentenceSeconds: number;
  commaSeconds: number;
  maxSeconds: number;
}

export const LINE_RULES: LineRules = { sentenceSeconds: 2, commaSeconds: 7, maxSeconds: 12 };

export interface TimedWord {
  word: string;
  start: number;
  end: number;
}

export interface TranscriptLine<W extends TimedWord = TimedWord> {
  id: string;
  startTime: number;
  endTime: number;
  words: W[];
  firstIndex: number; // index of the first word in the transcript
  reason: "time" | "sentence" | "end";
}

export function transcriptLines<W extends TimedWord>(words: readonly W[], rules: LineRules = LINE_RULES): TranscriptLine<W>[] {
  const lines: TranscriptLine<W>[] = [];
  let current: W[] = [];
  let first = 0;
  const close = (reason: TranscriptLine["reason"], next: number) => {
    lines.push({
      id: `chunk-${lines.length}`,
      startTime: current[0].start,
      endTime: current[current.length - 1].end,
      words: current,
      firstIndex: first,
      reason,
    });
    current = [];
    first = next;
  };
  words.forEach((w, i) => {
    current.push(w);
    const d = w.end - current[0].start;
    const text = (w.word ?? "").trim();
    if (d >= rules.maxSeconds) close("time", i + 1);
    else if ((/[.!?]$/.test(text) && d >= rules.sentenceSeconds) || (text.endsWith(",") && d >= rules.commaSeconds))
      close("sentence", i + 1);
    else if (i === words.length - 1) close("end", i + 1);
  });
  return lines;
}
