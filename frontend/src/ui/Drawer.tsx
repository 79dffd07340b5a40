// A panel that slides in from the right over the screen; the dimmed backdrop, the close button
// and Escape close it. Focus moves as in a dialog (dialogFocus.ts).
import { Dialog as D } from "radix-ui";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { useDialogFocus } from "./dialogFocus";

export interface DrawerProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  // The visible head of the panel; the title is read out for assistive technology.
  header?: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
}

export function Drawer({ open, onOpenChange, title, header, children, footer }: DrawerProps) {
  const focus = useDialogFocus(open);
  return (
    <D.Root open={open} onOpenChange={onOpenChange}>
      <D.Portal>
        <D.Overlay className="overlay" data-testid="drawer-backdrop" />
        <D.Content className="drawer" {...focus}>
          <D.Title className="sr-only">{title}</D.Title>
          <D.Description className="sr-only">{title}</D.Description>
          <div className="drawer__head">
            <div className="drawer__head-main">{header}</div>
            <D.Close className="icon-btn" aria-label="Close" data-dialog-close>
              <X size={18} aria-hidden />
            </D.Close>
          </div>
          <div className="drawer__body">{children}</div>
          {footer && <div className="drawer__foot">{footer}</div>}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
