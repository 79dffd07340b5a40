import { Tabs as T } from "radix-ui";
import type { ReactNode } from "react";

export interface TabItem<K extends string> {
  value: K;
  label: string;
  content: ReactNode;
}

export function Tabs<K extends string>({
  value,
  onValueChange,
  items,
  label,
}: {
  value: K;
  onValueChange: (v: K) => void;
  items: TabItem<K>[];
  label: string;
}) {
  return (
    <T.Root className="tabs" value={value} onValueChange={(v) => onValueChange(v as K)}>
      <T.List className="tabs__list" aria-label={label}>
        {items.map((it) => (
          <T.Trigger key={it.value} value={it.value} className="tabs__trigger">
            {it.label}
          </T.Trigger>
        ))}
      </T.List>
      {items.map((it) => (
        <T.Content key={it.value} value={it.value} className="tabs__content">
          {it.content}
        </T.Content>
      ))}
    </T.Root>
  );
}
