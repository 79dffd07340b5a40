// Where the focus goes as dialogs, the drawer and the processing overlay come and go, with the
// real dialog primitive underneath.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { ProcessingOverlay } from "../editor/ExportViews";
import { useRender } from "../stores/render";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { mainField } from "./dialogFocus";
import { Drawer } from "./Drawer";
import { Menu } from "./Menu";
import { Tabs } from "./Tabs";

// The menu's popper measures its content.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

afterEach(cleanup);

describe("a dialog's main field", () => {
  it.each([
    ["the control it marks", '<input><ul tabindex="0" data-autofocus data-want></ul>'],
    ["the selected tab of a tabbed panel, before a field", '<div role="tab" aria-selected="false">A</div><div role="tab" aria-selected="true" data-want>B</div><input>'],
    ["its first text field, not a check box or a disabled field", '<button>Home</button><input type="checkbox"><input disabled><textarea data-want></textarea>'],
    ["its primary button, before the controls above it", '<a href="#x">Help</a><button class="btn btn--ghost">Cancel</button><button class="btn btn--primary" data-want>Send</button>'],
    ["its first control when the primary button is disabled", '<button class="btn btn--ghost" data-want>Cancel</button><button class="btn btn--primary" disabled>Send</button>'],
    ["never its close button", '<button data-dialog-close>Close</button><button data-want>Keep sound</button>'],
    ["the dialog itself when it holds nothing else", '<button data-dialog-close>Close</button><table><tr><td>Space</td></tr></table>'],
  ])("is %s", (_name, html) => {
    const dialog = document.createElement("div");
    dialog.innerHTML = html;
    expect(mainField(dialog)).toBe(dialog.querySelector("[data-want]") ?? dialog);
  });
});

function Page() {
  const [open, setOpen] = useState<"" | "feedback" | "confirm" | "drawer">("");
  const close = (o: boolean) => !o && setOpen("");
  return (
    <>
      <input aria-label="Search" />
      <button type="button" onClick={() => setOpen("feedback")}>
        Give Feedback
      </button>
      <button type="button" onClick={() => setOpen("drawer")}>
        Account
      </button>
      <Menu label="More" trigger={<button type="button">More</button>} items={[{ label: "Reset edits", onSelect: () => setOpen("confirm") }]} />
      <Dialog open={open === "feedback"} onOpenChange={close} title="Give Feedback" footer={<Button variant="primary">Send</Button>}>
        <textarea aria-label="Your feedback" />
      </Dialog>
      <Dialog
        open={open === "confirm"}
        onOpenChange={close}
        title="Reset all edits?"
        footer={
          <>
            <Button variant="ghost" onClick={() => setOpen("")}>
              Cancel
            </Button>
            <Button variant="danger">Reset edits</Button>
          </>
        }
      >
        {null}
      </Dialog>
      <Drawer open={open === "drawer"} onOpenChange={close} title="Account" header={<span>Ann</span>}>
        <Button variant="upgrade">Upgrade for more</Button>
        <Tabs
          label="Account sections"
          value="usage"
          onValueChange={() => {}}
          items={[
            { value: "account", label: "Account", content: <p>Ann</p> },
            { value: "usage", label: "Usage", content: <p>Nothing yet</p> },
          ]}
        />
      </Drawer>
    </>
  );
}

type User = ReturnType<typeof userEvent.setup>;
const button = (name: string) => screen.getByRole("button", { name });

describe("dialog focus", () => {
  it.each<[string, (user: User) => Promise<void>, string, string, string, (user: User) => Promise<void>]>([
    ["a dialog opened by a click, closed with Escape", (u) => u.click(button("Give Feedback")), "Give Feedback", "textbox", "Your feedback", (u) => u.keyboard("{Escape}")],
    [
      // WebKit on macOS does not focus a clicked button: the focus stays in the field.
      "a dialog opened by a click that left the focus elsewhere",
      async () => {
        screen.getByRole("textbox", { name: "Search" }).focus();
        fireEvent.pointerDown(button("Give Feedback"));
        fireEvent.click(button("Give Feedback"));
      },
      "Give Feedback",
      "textbox",
      "Your feedback",
      (u) => u.click(button("Close")),
    ],
    [
      "a confirmation opened from a menu, closed by its Cancel",
      async (u) => {
        await u.click(button("More"));
        await u.click(await screen.findByRole("menuitem", { name: "Reset edits" }));
      },
      "More",
      "button",
      "Cancel",
      (u) => u.click(button("Cancel")),
    ],
    [
      "the drawer opened from the keyboard",
      async (u) => {
        button("Account").focus();
        await u.keyboard("{Enter}");
      },
      "Account",
      "tab",
      "Usage",
      (u) => u.keyboard("{Escape}"),
    ],
  ])("%s: starts on its main field and gives the focus back", async (_name, open, opener, role, field, close) => {
    const user = userEvent.setup();
    render(<Page />);
    await open(user);
    await waitFor(() => expect(screen.getByRole(role, { name: field })).toHaveFocus());
    await close(user);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(button(opener)).toHaveFocus());
  });
});

describe("the processing overlay", () => {
  it("makes the page behind it inert while it shows, and gives the focus back after", async () => {
    render(
      <div className="frame">
        <header>
          <button type="button">Process 2 edits</button>
        </header>
        <aside inert>Already out of reach</aside>
        <ProcessingOverlay />
      </div>,
    );
    const process = button("Process 2 edits");
    process.focus();
    act(() => useRender.setState({ startedAt: Date.now() }));
    const overlay = screen.getByTestId("processing-overlay");
    expect(process.closest("[inert]")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Cancel" }).closest("[inert]")).toBeNull();
    expect(overlay).toHaveFocus();

    act(() => useRender.setState({ startedAt: null }));
    expect(screen.queryByTestId("processing-overlay")).toBeNull();
    expect(document.querySelectorAll("[inert]")).toHaveLength(1); // only what was inert before
    expect(process).toHaveFocus();
  });
});
