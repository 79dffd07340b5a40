import { Slider as S } from "radix-ui";

export function Slider({
  value,
  onValueChange,
  min = 0,
  max = 100,
  step = 1,
  label,
  disabled,
}: {
  value: number;
  onValueChange: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  label: string;
  disabled?: boolean;
}) {
  return (
    <S.Root className="slider" value={[value]} min={min} max={max} step={step} disabled={disabled} onValueChange={(v) => onValueChange(v[0])}>
      <S.Track className="slider__track">
        <S.Range className="slider__range" />
      </S.Track>
      <S.Thumb className="slider__thumb" aria-label={label} />
    </S.Root>
  );
}
