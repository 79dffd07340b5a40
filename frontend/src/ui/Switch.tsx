import { Switch as S } from "radix-ui";

export function Switch({
  id,
  checked,
  onCheckedChange,
  disabled,
  label,
  describedBy,
}: {
  id?: string;
  checked: boolean;
  onCheckedChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
  describedBy?: string;
}) {
  return (
    <S.Root id={id} className="switch" checked={checked} onCheckedChange={onCheckedChange} disabled={disabled} aria-label={label} aria-describedby={describedBy}>
      <S.Thumb className="switch__thumb" />
    </S.Root>
  );
}
