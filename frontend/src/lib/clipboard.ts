// Copying a text: the clipboard interface first, else through a hidden, selected text area
// (web views that refuse the interface outside a secure context still allow that). The area
// goes into `host`: inside a modal dialog, whose focus trap would take the focus back from
// anything outside it.
export async function copyText(text: string, host: HTMLElement = document.body): Promise<boolean> {
  const doc = host.ownerDocument;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = doc.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    host.appendChild(area);
    try {
      area.focus();
      area.select();
      return doc.execCommand("copy");
    } catch {
      return false;
    } finally {
      area.remove();
    }
  }
}
