import { Slider as S } from "radix-ui";

export function Slider({
  value,
  onValueChange,
  min = 0,
  max = 100,
  step = 1,
  label,
  disabled,
  valueText,
}: {
  value: number;
  onValueChange: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  label: string;
  disabled?: boolean;
  valueText?: string; // what a screen reader says for the value
}) {
  return (
    <S.Root className="slider" value={[value]} min={min} max={max} step={step} disabled={disabled} onValueChange={(v) => onValueChange(v[0])}>
      <S.Track className="slider__track">
        <S.Range className="slider__range" />
      </S.Track>
      <S.Thumb className="slider__thumb" aria-label={label} aria-valuetext={valueText} />
    </S.Root>
  );
}
