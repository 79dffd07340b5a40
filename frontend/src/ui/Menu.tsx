import { DropdownMenu as M } from "radix-ui";
import { useState, type ReactNode } from "react";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
  title?: string;
}

// Arrow keys move through the items round and round; Escape, Tab and a click outside close it.
export function Menu({ trigger, items, label, side }: { trigger: ReactNode; items: MenuItem[]; label: string; side?: "top" | "bottom" }) {
  const [open, setOpen] = useState(false);
  return (
    <M.Root open={open} onOpenChange={setOpen}>
      <M.Trigger asChild aria-label={label}>
        {trigger}
      </M.Trigger>
      <M.Portal>
        <M.Content
          className="menu"
          sideOffset={4}
          align="end"
          side={side}
          loop
          onKeyDown={(e) => {
            if (e.key === "Tab") setOpen(false);
          }}
        >
          {items.map((it) => (
            <M.Item key={it.label} className="menu__item" disabled={it.disabled} onSelect={it.onSelect} title={it.title}>
              {it.label}
            </M.Item>
          ))}
        </M.Content>
      </M.Portal>
    </M.Root>
  );
}
