// The in-page file and folder chooser: starts at the user's home (a save at its suggested
// folder), walks any folder the user can read, applies the dialog's title and filters, and
// works from the keyboard (arrows, Enter, Backspace for the parent folder, Escape to cancel).
import { ArrowUp, FileAudio, Folder, House } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/Button";
import { Checkbox } from "../ui/Checkbox";
import { howFor, pick, type How } from "./selection";
import { chooserStart, joinPath, listFolder, matchesPatterns, type ChooserRequest, type FolderListing } from "../bridge/chooser";

export function FileChooser({ request, onDone }: { request: ChooserRequest; onDone: (paths: string[]) => void }) {
  const start = chooserStart(request.home, request.suggestedName);
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [pathText, setPathText] = useState(start.folder);
  const [error, setError] = useState("");
  const [active, setActive] = useState(0);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [filterIndex, setFilterIndex] = useState(0);
  const [showHidden, setShowHidden] = useState(false);
  const [saveName, setSaveName] = useState(start.name);
  const listRef = useRef<HTMLUListElement>(null);
  const ids = useId();
  const folderOnly = request.kind === "folder";
  const multiple = request.kind === "open_multiple";
  const saving = request.kind === "save";

  // Listings can arrive out of order (a slow home folder, then a folder the user typed): only
  // the last walk asked for is shown, and a path the user is typing is never replaced.
  const walk = useRef(0);
  const editing = useRef(false);
  // Answers whether the folder could be listed (a later walk counts as listed).
  const go = async (path: string): Promise<boolean> => {
    const id = ++walk.current;
    editing.current = false;
    try {
      const next = await listFolder(path);
      if (id !== walk.current) return true;
      setListing(next);
      if (!editing.current) setPathText(next.path);
      setError("");
      setActive(0);
      setChosen(new Set());
      return true;
    } catch (err) {
      if (id !== walk.current) return true;
      setError(err instanceof Error ? err.message : String(err));
      return false;
    }
  };

  // A suggested folder that has gone since the editor looked at it gives way to the home folder.
  useEffect(() => {
    void go(start.folder).then((listed) => {
      if (!listed && start.folder !== request.home) void go(request.home);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request.home, start.folder]);

  const patterns = request.filters[filterIndex]?.patterns ?? [];
  const entries = useMemo(
    () =>
      (listing?.entries ?? []).filter(
        (e) => (showHidden || !e.name.startsWith(".")) && (e.dir || (!folderOnly && matchesPatterns(e.name, patterns))),
      ),
    [listing, showHidden, folderOnly, patterns],
  );

  const cancel = () => onDone([]);
  const pathOf = (name: string) => joinPath(listing?.path ?? request.home, name);

  // Where a Shift range starts; a new listing starts it again at the top.
  const anchor = useRef(0);
  useEffect(() => {
    anchor.current = 0;
  }, [listing]);
  const select = (to: number, how: How) => {
    const next = pick({ active, anchor: anchor.current, chosen }, entries.map((e) => pathOf(e.name)), to, how);
    anchor.current = next.anchor;
    setActive(next.active);
    if (next.chosen !== chosen) setChosen(new Set(next.chosen));
  };
  // The chosen files in list order; entries a filter now hides are not among them.
  const chosenFiles = entries.filter((e) => !e.dir && chosen.has(pathOf(e.name))).map((e) => pathOf(e.name));

  // A folder opens in place; a chosen file opens with the other chosen files.
  const activate = (index: number) => {
    const e = entries[index];
    if (!e) return;
    if (e.dir) return void go(pathOf(e.name));
    if (saving) return setSaveName(e.name);
    onDone(multiple && chosen.has(pathOf(e.name)) ? chosenFiles : [pathOf(e.name)]);
  };

  const confirm = () => {
    if (!listing) return;
    if (folderOnly) {
      const e = entries[active];
      return onDone([e?.dir && document.activeElement === listRef.current ? pathOf(e.name) : listing.path]);
    }
    if (saving) {
      const name = saveName.trim();
      if (!name || name.includes("/")) return setError("Type a file name without slashes.");
      return onDone([pathOf(name)]);
    }
    if (multiple) return chosenFiles.length ? onDone(chosenFiles) : activate(active);
    activate(active);
  };

  // Typing the first letters of a name moves to it, as in a desktop file dialog.
  const typed = useRef({ text: "", at: 0 });
  const typeAhead = (ch: string) => {
    const now = Date.now();
    const text = (now - typed.current.at > 800 ? "" : typed.current.text) + ch.toLowerCase();
    typed.current = { text, at: now };
    const found = entries.findIndex((e) => e.name.toLowerCase().startsWith(text));
    if (found >= 0) select(found, howFor({ shiftKey: false, ctrlKey: false, metaKey: false }, multiple, "key"));
  };

  const onListKey = (ev: KeyboardEvent<HTMLUListElement>) => {
    const last = entries.length - 1;
    if (ev.key.length === 1 && ev.key !== " " && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
      typeAhead(ev.key);
      ev.preventDefault();
      return;
    }
    const how = howFor(ev, multiple, "key");
    if (ev.key === "ArrowDown") select(active + 1, how);
    else if (ev.key === "ArrowUp") select(active - 1, how);
    else if (ev.key === "Home") select(0, how);
    else if (ev.key === "End") select(last, how);
    else if (ev.key === "Enter") activate(active);
    else if (ev.key === " " && multiple) select(active, "toggle");
    else if (ev.key === "Backspace" && listing?.parent) void go(listing.parent);
    else return;
    ev.preventDefault();
  };

  useEffect(() => {
    document.getElementById(`${ids}-opt-${active}`)?.scrollIntoView({ block: "nearest" });
  }, [active, ids]);

  const primaryLabel = saving ? "Save" : folderOnly ? "Select Folder" : multiple ? `Open${chosenFiles.length ? ` (${chosenFiles.length})` : ""}` : "Open";

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && cancel()}
      title={request.title}
      className="chooser"
      footer={
        <>
          <div className="chooser__foot-left">
            {request.filters.length > 0 && (
              <select
                className="select select--native"
                aria-label="File type"
                value={filterIndex}
                onChange={(e) => setFilterIndex(Number(e.target.value))}
              >
                {request.filters.map((f, i) => (
                  <option key={f.name} value={i}>
                    {f.name}
                  </option>
                ))}
              </select>
            )}
            <Checkbox label="Show hidden" checked={showHidden} onCheckedChange={setShowHidden} />
          </div>
          <Button variant="ghost" onClick={cancel}>
            Cancel
          </Button>
          <Button variant="primary" onClick={confirm} disabled={!listing}>
            {primaryLabel}
          </Button>
        </>
      }
    >
      <div className="chooser__bar">
        <Button variant="ghost" size="sm" aria-label="Home folder" onClick={() => void go(request.home)}>
          <House size={14} aria-hidden />
        </Button>
        <Button variant="ghost" size="sm" aria-label="Parent folder" disabled={!listing?.parent} onClick={() => listing?.parent && void go(listing.parent)}>
          <ArrowUp size={14} aria-hidden />
        </Button>
        <input
          className="input chooser__path"
          aria-label="Folder"
          spellCheck={false}
          value={pathText}
          onChange={(e) => {
            editing.current = true;
            setPathText(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void go(pathText);
            }
          }}
        />
      </div>
      {error && (
        <p className="text-danger small" role="alert">
          {error}
        </p>
      )}
      <ul
        ref={listRef}
        className="chooser__list"
        role="listbox"
        aria-label="Folder contents"
        aria-multiselectable={multiple || undefined}
        aria-activedescendant={entries.length ? `${ids}-opt-${active}` : undefined}
        tabIndex={0}
        data-autofocus={!saving || undefined}
        onKeyDown={onListKey}
        data-testid="chooser-list"
      >
        {entries.map((e, i) => {
          const p = pathOf(e.name);
          return (
            <li
              key={e.name}
              id={`${ids}-opt-${i}`}
              role="option"
              aria-selected={multiple ? chosen.has(p) : i === active}
              className={["chooser__item", i === active ? "is-active" : "", chosen.has(p) ? "is-chosen" : ""].join(" ")}
              onClick={(ev) => select(i, howFor(ev, multiple, "click"))}
              onDoubleClick={() => activate(i)}
            >
              {e.dir ? <Folder size={15} aria-hidden className="chooser__icon--dir" /> : <FileAudio size={15} aria-hidden />}
              <span>{e.name}</span>
            </li>
          );
        })}
      </ul>
      {listing && entries.length === 0 && <p className="chooser__empty">Nothing here</p>}
      {listing?.truncated && <p className="muted small">Only the first entries of this folder are shown.</p>}
      {saving && (
        <div className="field">
          <label htmlFor={`${ids}-name`}>File name</label>
          <input
            id={`${ids}-name`}
            data-autofocus
            className="input"
            spellCheck={false}
            value={saveName}
            onChange={(e) => setSaveName(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), confirm())}
          />
        </div>
      )}
    </Dialog>
  );
}
