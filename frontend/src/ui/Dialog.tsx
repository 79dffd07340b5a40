// A centred modal: focus starts on its main field and stays inside, Escape and the close button
// end it, and the focus goes back to the control that opened it.
import { Dialog as D } from "radix-ui";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { useDialogFocus } from "./dialogFocus";

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  children: ReactNode;
  footer?: ReactNode;
  className?: string;
}

export function Dialog({ open, onOpenChange, title, description, children, footer, className }: DialogProps) {
  const focus = useDialogFocus(open);
  return (
    <D.Root open={open} onOpenChange={onOpenChange}>
      <D.Portal>
        <D.Overlay className="overlay" />
        <D.Content className={["dialog", className].filter(Boolean).join(" ")} {...focus}>
          <header className="dialog__head">
            <D.Title className="dialog__title">{title}</D.Title>
            <D.Close className="icon-btn" aria-label="Close" data-dialog-close>
              <X size={16} aria-hidden />
            </D.Close>
          </header>
          {description ? <D.Description className="dialog__desc">{description}</D.Description> : <D.Description className="sr-only">{title}</D.Description>}
          <div className="dialog__body">{children}</div>
          {footer && <footer className="dialog__foot">{footer}</footer>}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
