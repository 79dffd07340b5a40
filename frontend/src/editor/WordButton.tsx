import { memo, type KeyboardEvent, type MouseEvent } from "react";
import { useEditor } from "../stores/editor";
import { useLooks } from "./looks";

interface Props {
  index: number;
  text: string;
  aiReason?: string;
  locked: boolean; // busy or AI review running
  focusable: boolean;
  outlined: boolean;
}

const click = (index: number, single: boolean) => useEditor.getState().wordClick(index, single);

// One transcript word: a toggle button whose look says selected (red) or flagged (amber).
export const WordButton = memo(function WordButton({ index, text, aiReason, locked, focusable, outlined }: Props) {
  const look = useLooks((s) => s.looks[index] ?? "plain");
  const onClick = (e: MouseEvent) => {
    if (!locked) click(index, e.ctrlKey || e.metaKey);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    if (!locked) click(index, e.ctrlKey || e.metaKey);
  };
  return (
    <button
      type="button"
      className={`word word--${look}${outlined ? " is-outlined" : ""}`}
      data-index={index}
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
