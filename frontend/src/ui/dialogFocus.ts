// Where the focus goes as a dialog, a drawer or a full-page layer comes and goes: in, to its main
// field; out, back to the control that opened it.
import { useLayoutEffect, useRef, type RefObject } from "react";

const CONTROL = 'button, a[href], input, select, textarea, [tabindex], [contenteditable="true"]';
const TABBABLE = 'button, a[href], input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])';
const FIELD = 'input:not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([type="button"]), textarea, select';

// The controls the user last reached, newest last. The focused element alone does not tell what
// opened a dialog: a menu item is gone with its menu by the time the dialog shows, WebKit on
// macOS does not focus a clicked button, and a dialog the app opens by itself (a save dialog the
// export asks for) opens after a wait.
const recent: HTMLElement[] = [];

function note(target: EventTarget | null) {
  if (!(target instanceof Element)) return;
  const control = target.closest<HTMLElement>(CONTROL);
  // A menu closes with the choice made in it: the control that opened the menu stays the one.
  if (!control || control.closest('[role="menu"]')) return;
  const at = recent.indexOf(control);
  if (at >= 0) recent.splice(at, 1);
  recent.push(control);
  if (recent.length > 12) recent.shift();
}

if (typeof document !== "undefined") {
  document.addEventListener("focusin", (e) => note(e.target), true);
  document.addEventListener("pointerdown", (e) => note(e.target), true);
}

// The control a dialog opening now was opened from: the last one reached that is still on the
// page (the controls of a dialog just closed are not).
export function openerNow(): HTMLElement | null {
  for (let i = recent.length - 1; i >= 0; i--) if (recent[i].isConnected) return recent[i];
  const active = document.activeElement;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

// Focuses the control if it can still take the focus; false when it cannot (removed, disabled,
// or behind a layer that shows).
export function giveFocusBack(control: HTMLElement | null): boolean {
  if (!control || !control.isConnected || control.closest("[inert]") || control.matches(":disabled")) return false;
  control.focus();
  return document.activeElement === control;
}

const usable = (el: HTMLElement) => !el.closest("[data-dialog-close]") && !el.matches(":disabled") && !el.closest("[hidden]");

// The field a dialog starts on: the one it marks with data-autofocus, else the selected tab of a
// tabbed panel, its first text field, its primary button, its first control other than the close
// button; the dialog itself when it holds nothing else to focus (it is then read out whole).
export function mainField(dialog: HTMLElement): HTMLElement {
  const first = (selector: string) => [...dialog.querySelectorAll<HTMLElement>(selector)].find(usable);
  return (
    first("[data-autofocus]") ??
    first('[role="tab"][aria-selected="true"]') ??
    first(FIELD) ??
    first(".btn--primary") ??
    first(TABBABLE) ??
    dialog
  );
}

// For a dialog built on the dialog primitive: spread the handlers on its content and mark its
// close button data-dialog-close.
export function useDialogFocus(open: boolean) {
  const from = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) from.current = openerNow();
  }, [open]);
  return {
    onOpenAutoFocus: (e: Event) => {
      e.preventDefault();
      mainField(e.currentTarget as HTMLElement).focus();
    },
    // Left to the primitive (which then focuses nothing) when the opener can no longer take it.
    onCloseAutoFocus: (e: Event) => {
      if (giveFocusBack(from.current)) e.preventDefault();
      from.current = null;
    },
  };
}

// For a full-page layer of its own making: while it shows, everything outside it is inert (Tab
// cannot reach it, assistive technology skips it), the focus is on the layer, and it goes back to
// the opener after. The layer needs tabIndex={-1}.
export function useInertBehind(layer: RefObject<HTMLElement | null>, shown: boolean) {
  useLayoutEffect(() => {
    const el = layer.current;
    if (!shown || !el) return;
    const from = openerNow();
    const made: Element[] = [];
    for (let node: Element = el; node.parentElement && node !== document.body; node = node.parentElement) {
      for (const other of node.parentElement.children) {
        if (other === node || other.hasAttribute("inert") || other.tagName === "SCRIPT") continue;
        other.setAttribute("inert", "");
        made.push(other);
      }
    }
    if (!el.contains(document.activeElement)) el.focus();
    return () => {
      for (const other of made) other.removeAttribute("inert");
      const now = document.activeElement;
      if (!now || now === document.body || el.contains(now)) giveFocusBack(from);
    };
  }, [layer, shown]);
}
