import { Select as S } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export function Select({
  value,
  onValueChange,
  options,
  label,
  disabled,
}: {
  value: string;
  onValueChange: (v: string) => void;
  options: SelectOption[];
  label: string;
  disabled?: boolean;
}) {
  return (
    <S.Root value={value} onValueChange={onValueChange} disabled={disabled}>
      <S.Trigger className="select" aria-label={label}>
        <S.Value />
        <S.Icon>
          <ChevronDown size={14} aria-hidden />
        </S.Icon>
      </S.Trigger>
      <S.Portal>
        <S.Content className="menu" position="popper" sideOffset={4}>
          <S.Viewport>
            {options.map((o) => (
              <S.Item key={o.value} value={o.value} className="menu__item" disabled={o.disabled}>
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
