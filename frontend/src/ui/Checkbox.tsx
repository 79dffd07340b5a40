import { Checkbox as C } from "radix-ui";
import { Check } from "lucide-react";
import { useId } from "react";

export function Checkbox({
  checked,
  onCheckedChange,
  disabled,
  label,
}: {
  checked: boolean;
  onCheckedChange: (v: boolean) => void;
  disabled?: boolean;
  label: string;
}) {
  const id = useId();
  return (
    <span className={["checkbox", disabled ? "is-disabled" : ""].join(" ")}>
      <C.Root id={id} className="checkbox__box" checked={checked} onCheckedChange={(v) => onCheckedChange(v === true)} disabled={disabled}>
        <C.Indicator className="checkbox__mark">
          <Check size={12} strokeWidth={3} aria-hidden />
        </C.Indicator>
      </C.Root>
      <label htmlFor={id}>{label}</label>
    </span>
  );
}
