import { memo, type KeyboardEvent, type MouseEvent } from "react";
import { effectOf } from "../lib/effects";
import { useEditor } from "../stores/editor";
import { useLooks } from "./looks";
import { useReview } from "./review";

interface Props {
  index: number;
  text: string;
  aiReason?: string;
  locked: boolean; // busy or AI review running
  focusable: boolean;
  outlined: boolean;
}

const click = (index: number, single: boolean) => useEditor.getState().wordClick(index, single);

// One transcript word: a toggle button whose look says selected (red, with its effect's colour
// underneath), flagged (amber) or the same text as the word under the pointer (a dashed line).
export const WordButton = memo(function WordButton({ index, text, aiReason, locked, focusable, outlined }: Props) {
  const look = useLooks((s) => s.looks[index] ?? "plain");
  const effect = useLooks((s) => (s.looks[index] === "selected" ? s.effects[index] : undefined));
  const cursor = useReview((s) => s.cursor === index);
  const onClick = (e: MouseEvent) => {
    useReview.setState({ cursor: index });
    if (!locked) click(index, e.ctrlKey || e.metaKey);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    useReview.setState({ cursor: index });
    if (!locked) click(index, e.ctrlKey || e.metaKey);
  };
  const fx = look === "selected" ? effectOf(effect) : null;
  return (
    <button
      type="button"
      id={`word-${index}`}
      className={`word word--${look}${outlined ? " is-outlined" : ""}${cursor ? " is-cursor" : ""}`}
      style={fx ? ({ "--fx": `var(${fx.colour})` } as React.CSSProperties) : undefined}
      data-index={index}
      data-effect={fx?.action}
      aria-pressed={look === "selected"}
      aria-label={aiReason ? `${text} — ${aiReason}` : text}
      title={aiReason ? `AI: ${aiReason}` : undefined}
      tabIndex={focusable ? 0 : -1}
      onClick={onClick}
      onKeyDown={onKeyDown}
      onPointerEnter={() => useEditor.getState().setHovered(text)}
      onPointerLeave={() => useEditor.getState().setHovered(null)}
    >
      {text}
    </button>
  );
});
