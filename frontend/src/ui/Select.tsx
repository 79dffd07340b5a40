import { useEffect, useRef, useState } from "react";
import { Select as S } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
  colour?: string; // a CSS custom property: a swatch beside the label
}

const Swatch = ({ colour }: { colour?: string }) =>
  colour ? <span className="swatch" style={{ background: `var(${colour})` }} aria-hidden /> : null;

interface Props {
  value: string;
  onValueChange: (v: string) => void;
  options: SelectOption[];
  label: string;
  disabled?: boolean;
  placeholder?: string;
  description?: string; // the id of an element that describes the selector
  title?: string;
  tabIndex?: number; // -1 inside a list that moves the focus itself
}

export function Select({
  value,
  onValueChange,
  options,
  label,
  disabled,
  placeholder,
  description,
  title,
  tabIndex,
  focusOnMount,
  openOnMount,
}: Props & { focusOnMount?: boolean; openOnMount?: boolean }) {
  const trigger = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (focusOnMount) trigger.current?.focus();
  }, [focusOnMount]);
  return (
    <S.Root value={value} onValueChange={onValueChange} disabled={disabled} defaultOpen={openOnMount}>
      <S.Trigger ref={trigger} className="select" aria-label={label} aria-describedby={description} title={title} tabIndex={tabIndex}>
        <Swatch colour={options.find((o) => o.value === value)?.colour} />
        <S.Value placeholder={placeholder} />
        <S.Icon>
          <ChevronDown size={14} aria-hidden />
        </S.Icon>
      </S.Trigger>
      <S.Portal>
        <S.Content className="menu" position="popper" sideOffset={4}>
          <S.Viewport>
            {options.map((o) => (
              <S.Item key={o.value} value={o.value} className="menu__item" disabled={o.disabled}>
                <Swatch colour={o.colour} />
                <S.ItemText>{o.label}</S.ItemText>
                <S.ItemIndicator className="menu__check">
                  <Check size={12} aria-hidden />
                </S.ItemIndicator>
              </S.Item>
            ))}
          </S.Viewport>
        </S.Content>
      </S.Portal>
    </S.Root>
  );
}

// A closed selector keeps its whole menu mounted (every item registers itself), which adds up
// to seconds of blocked page in a list of a hundred of them. In such lists the selector shows
// a look-alike trigger and becomes the real one when the pointer or the focus reaches it.
export function LazySelect(props: Props) {
  const [live, setLive] = useState<"no" | "pointer" | "focus" | "open">("no");
  if (live !== "no") return <Select {...props} focusOnMount={live !== "pointer"} openOnMount={live === "open"} />;
  const chosen = props.options.find((o) => o.value === props.value);
  const current = chosen?.label ?? "";
  return (
    <button
      type="button"
      role="combobox"
      aria-expanded={false}
      aria-autocomplete="none"
      aria-label={props.label}
      aria-describedby={props.description}
      title={props.title}
      tabIndex={props.tabIndex}
      className="select"
      data-state="closed"
      disabled={props.disabled}
      onPointerEnter={() => setLive("pointer")}
      // A press that comes before the swap opens the real one at once.
      onPointerDown={(e) => {
        if (e.button === 0) {
          e.preventDefault();
          setLive("open");
        }
      }}
      onFocus={() => setLive("focus")}
    >
      <Swatch colour={chosen?.colour} />
      <span style={{ pointerEvents: "none" }}>{current}</span>
      <span aria-hidden>
        <ChevronDown size={14} aria-hidden />
      </span>
    </button>
  );
}
