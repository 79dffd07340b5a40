import { Switch as S } from "radix-ui";

export function Switch({
  id,
  checked,
  onCheckedChange,
  disabled,
  label,
}: {
  id?: string;
  checked: boolean;
  onCheckedChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
}) {
  return (
    <S.Root id={id} className="switch" checked={checked} onCheckedChange={onCheckedChange} disabled={disabled} aria-label={label}>
      <S.Thumb className="switch__thumb" />
    </S.Root>
  );
}
