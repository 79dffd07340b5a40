// The chooser against a stubbed folder listing: filters, kinds and the keyboard.
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChooserRequest, FolderListing } from "../bridge/chooser";
import { FileChooser } from "./FileChooser";

const tree: Record<string, FolderListing> = {
  "/home/ann": {
    path: "/home/ann",
    parent: "/home",
    truncated: false,
    entries: [
      { name: ".config", dir: true },
      { name: "Desktop", dir: true },
      { name: "Music", dir: true },
      { name: "cover.JPG", dir: false },
      { name: "demo.MP3", dir: false },
    ],
  },
  "/home/ann/Music": {
    path: "/home/ann/Music",
    parent: "/home/ann",
    truncated: false,
    entries: [
      { name: "Live", dir: true },
      { name: "a.wav", dir: false },
      { name: "b.opus", dir: false },
      { name: "c.flac", dir: false },
    ],
  },
  "/home/ann/Takes": {
    path: "/home/ann/Takes",
    parent: "/home/ann",
    truncated: false,
    entries: [
      { name: "Old", dir: true },
      { name: "t1.wav", dir: false },
      { name: "t2.wav", dir: false },
      { name: "t3.wav", dir: false },
      { name: "t4.wav", dir: false },
    ],
  },
  "/home/ann/Takes/Old": { path: "/home/ann/Takes/Old", parent: "/home/ann/Takes", truncated: false, entries: [{ name: "t0.wav", dir: false }] },
};

function stubListing() {
  const fetchMock = vi.fn(async (url: string) => {
    const path = decodeURIComponent(new URL(url, "http://x").searchParams.get("path") ?? "");
    const listing = tree[path];
    return new Response(JSON.stringify(listing ?? { error: `cannot open folder "${path}"` }), { status: listing ? 200 : 400 });
  });
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

const request = (over: Partial<ChooserRequest>): ChooserRequest => ({
  id: "d1",
  kind: "open",
  title: "Select Audio File",
  filters: [{ name: "Audio Files (*.mp3;*.wav;*.opus)", patterns: ["*.mp3", "*.wav", "*.opus"] }],
  home: "/home/ann",
  ...over,
});

const optionNames = () =>
  within(screen.getByRole("listbox", { name: "Folder contents" }))
    .queryAllByRole("option")
    .map((o) => o.textContent);

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("in-page chooser", () => {
  it("opens a file by keyboard, showing folders and the filter's files only", async () => {
    stubListing();
    const onDone = vi.fn();
    render(<FileChooser request={request({})} onDone={onDone} />);
    expect(screen.getByRole("dialog", { name: "Select Audio File" })).toBeInTheDocument();
    await waitFor(() => expect(optionNames()).toEqual(["Desktop", "Music", "demo.MP3"]));
    const list = screen.getByRole("listbox", { name: "Folder contents" });
    list.focus();
    await userEvent.keyboard("mu{Enter}");
    await waitFor(() => expect(screen.getByLabelText("Folder")).toHaveValue("/home/ann/Music"));
    expect(optionNames()).toEqual(["Live", "a.wav", "b.opus"]);
    await userEvent.keyboard("{End}{Enter}");
    expect(onDone).toHaveBeenCalledWith(["/home/ann/Music/b.opus"]);
  });

  it("goes to the parent with Backspace and to a typed folder, and reports one it cannot open", async () => {
    stubListing();
    render(<FileChooser request={request({ home: "/home/ann/Music" })} onDone={() => {}} />);
    await waitFor(() => expect(optionNames()).toContain("a.wav"));
    screen.getByRole("listbox").focus();
    await userEvent.keyboard("{Backspace}");
    await waitFor(() => expect(screen.getByLabelText("Folder")).toHaveValue("/home/ann"));
    const field = screen.getByLabelText("Folder");
    await userEvent.clear(field);
    await userEvent.type(field, "/nowhere{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent('cannot open folder "/nowhere"');
    expect(optionNames()).toContain("Music");
  });

  it("keeps what the user typed and the folder they asked for when the home listing comes late", async () => {
    // The home folder answers only when released; every other folder at once.
    let release = () => {};
    const homeHeld = new Promise<void>((resolve) => (release = resolve));
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        const path = decodeURIComponent(new URL(url, "http://x").searchParams.get("path") ?? "");
        if (path === "/home/ann") await homeHeld;
        return new Response(JSON.stringify(tree[path]), { status: 200 });
      }),
    );
    render(<FileChooser request={request({})} onDone={() => {}} />);
    const field = screen.getByLabelText("Folder");
    await userEvent.clear(field);
    await userEvent.type(field, "/home/ann/Music{Enter}");
    await waitFor(() => expect(optionNames()).toContain("a.wav"));
    await userEvent.type(field, "/Li");
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(optionNames()).toEqual(["Live", "a.wav", "b.opus"]);
    expect(field).toHaveValue("/home/ann/Music/Li");
  });

  it.each<[string, Partial<ChooserRequest>, string, string[]]>([
    ["a folder: the current one", { kind: "folder", title: "Select Output Directory", filters: [] }, "Select Folder", ["/home/ann"]],
    ["a save: the typed name", { kind: "save", title: "Save Edited Audio", suggestedName: "demo.mp3" }, "Save", ["/home/ann/demo.mp3"]],
  ])("answers %s", async (_name, over, button, paths) => {
    stubListing();
    const onDone = vi.fn();
    render(<FileChooser request={request(over)} onDone={onDone} />);
    await waitFor(() => expect(optionNames()).toContain("Music"));
    if (over.kind === "folder") expect(optionNames()).toEqual(["Desktop", "Music"]);
    await userEvent.click(screen.getByRole("button", { name: button }));
    expect(onDone).toHaveBeenCalledWith(paths);
  });

  it.each([
    ["in its own folder", "/home/ann/Music/Song (edited).opus", "/home/ann/Music", "a.wav"],
    ["in the home folder when its folder has gone", "/home/ann/Gone/Song (edited).opus", "/home/ann", "Music"],
  ])("a save with a suggested path opens %s, offering its name", async (_name, suggestedName, folder, shown) => {
    stubListing();
    const onDone = vi.fn();
    render(<FileChooser request={request({ kind: "save", title: "Save Edited Audio", suggestedName })} onDone={onDone} />);
    await waitFor(() => expect(optionNames()).toContain(shown));
    expect(screen.getByLabelText("Folder")).toHaveValue(folder);
    expect(screen.getByLabelText("File name")).toHaveValue("Song (edited).opus");
    expect(screen.queryByRole("alert")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(onDone).toHaveBeenCalledWith([`${folder}/Song (edited).opus`]);
  });

  it("picks several files in a multiple choice and cancels with Escape", async () => {
    stubListing();
    const onDone = vi.fn();
    const { unmount } = render(<FileChooser request={request({ kind: "open_multiple", home: "/home/ann/Music" })} onDone={onDone} />);
    await waitFor(() => expect(optionNames()).toContain("a.wav"));
    screen.getByRole("listbox").focus();
    await userEvent.keyboard("{ArrowDown}{Shift>}{ArrowDown}{/Shift}");
    await userEvent.click(screen.getByRole("button", { name: "Open (2)" }));
    expect(onDone).toHaveBeenCalledWith(["/home/ann/Music/a.wav", "/home/ann/Music/b.opus"]);
    unmount();

    const cancelled = vi.fn();
    render(<FileChooser request={request({})} onDone={cancelled} />);
    await waitFor(() => expect(optionNames()).toContain("Music"));
    await userEvent.keyboard("{Escape}");
    expect(cancelled).toHaveBeenCalledWith([]);
  });

  it("chooses with the mouse as a file manager does, and opens the chosen files with Enter", async () => {
    stubListing();
    const user = userEvent.setup();
    const onDone = vi.fn();
    render(<FileChooser request={request({ kind: "open_multiple", home: "/home/ann/Takes" })} onDone={onDone} />);
    await waitFor(() => expect(optionNames()).toContain("t4.wav"));
    const option = (name: string) => screen.getByRole("option", { name });
    const chosen = () =>
      within(screen.getByRole("listbox"))
        .queryAllByRole("option", { selected: true })
        .map((o) => o.textContent);
    const withKey = async (key: string, name: string) => {
      await user.keyboard(`{${key}>}`);
      await user.click(option(name));
      await user.keyboard(`{/${key}}`);
    };
    await user.click(option("t1.wav"));
    await withKey("Shift", "t3.wav");
    expect(chosen()).toEqual(["t1.wav", "t2.wav", "t3.wav"]);
    await withKey("Control", "t2.wav");
    await withKey("Meta", "t4.wav");
    expect(chosen()).toEqual(["t1.wav", "t3.wav", "t4.wav"]);
    expect(screen.getByRole("button", { name: "Open (3)" })).toBeInTheDocument();
    // The last one toggled is the anchor: Shift+arrows extend from it, a plain click starts again.
    await user.keyboard("{Shift>}{ArrowUp}{ArrowUp}{/Shift}");
    expect(chosen()).toEqual(["t2.wav", "t3.wav", "t4.wav"]);
    expect(screen.getByRole("listbox")).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(onDone).toHaveBeenCalledWith(["/home/ann/Takes/t2.wav", "/home/ann/Takes/t3.wav", "/home/ann/Takes/t4.wav"]);

    // A double-click opens the one file clicked, or a folder.
    onDone.mockClear();
    await user.dblClick(option("t3.wav"));
    expect(onDone).toHaveBeenCalledWith(["/home/ann/Takes/t3.wav"]);
    await user.dblClick(option("Old"));
    await waitFor(() => expect(optionNames()).toEqual(["t0.wav"]));
    expect(screen.getByLabelText("Folder")).toHaveValue("/home/ann/Takes/Old");
  });

  it("chooses one entry only in a single choice, whatever the modifier", async () => {
    stubListing();
    const user = userEvent.setup();
    render(<FileChooser request={request({ home: "/home/ann/Takes" })} onDone={() => {}} />);
    await waitFor(() => expect(optionNames()).toContain("t4.wav"));
    await user.click(screen.getByRole("option", { name: "t1.wav" }));
    await user.keyboard("{Shift>}");
    await user.click(screen.getByRole("option", { name: "t3.wav" }));
    await user.keyboard("{/Shift}{Control>}");
    await user.click(screen.getByRole("option", { name: "t4.wav" }));
    await user.keyboard("{/Control}");
    expect(
      within(screen.getByRole("listbox"))
        .getAllByRole("option", { selected: true })
        .map((o) => o.textContent),
    ).toEqual(["t4.wav"]);
  });
});
