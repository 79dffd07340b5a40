// Browser mode's file and folder dialogs: the editor asks the page (event "dialog:request"),
// the page lists folders through the editor and answers with the chosen paths.
export type ChooserKind = "open" | "open_multiple" | "folder" | "save";

export interface ChooserFilter {
  name: string;
  patterns: string[]; // "*.mp3"
}

export interface ChooserRequest {
  id: string;
  kind: ChooserKind;
  title: string;
  filters: ChooserFilter[];
  suggestedName?: string;
  home: string;
}

export interface FolderEntry {
  name: string;
  dir: boolean;
}

export interface FolderListing {
  path: string;
  parent: string | null;
  entries: FolderEntry[];
  truncated: boolean;
}

async function answerOf<T>(res: Response): Promise<T> {
  const body = (await res.json().catch(() => ({}))) as T & { error?: string };
  if (!res.ok) throw new Error(body.error || `request failed with status ${res.status}`);
  return body;
}

export async function pendingChooserRequests(): Promise<ChooserRequest[]> {
  const res = await fetch("/bridge/dialog/pending", { credentials: "same-origin", cache: "no-store" });
  return (await answerOf<{ requests: ChooserRequest[] }>(res)).requests ?? [];
}

export async function listFolder(path: string): Promise<FolderListing> {
  const res = await fetch(`/bridge/fs/list?path=${encodeURIComponent(path)}`, { credentials: "same-origin", cache: "no-store" });
  return answerOf<FolderListing>(res);
}

// An empty list cancels the dialog.
export async function answerChooser(id: string, paths: string[]): Promise<void> {
  const res = await fetch("/bridge/dialog/answer", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ id, paths }),
  });
  await answerOf<object>(res);
}

// "*.mp3" against a name, case-insensitively, as file dialogs do.
export function matchesPatterns(name: string, patterns: string[]): boolean {
  if (patterns.length === 0) return true;
  const lower = name.toLowerCase();
  return patterns.some((p) => {
    const pat = p.trim().toLowerCase();
    if (pat === "*" || pat === "*.*") return true;
    if (pat.startsWith("*.")) return lower.endsWith(pat.slice(1));
    return lower === pat;
  });
}

// Where a dialog opens and the name it offers: a suggested save path opens in its own folder
// with its own name; a bare name, or none, opens the home folder.
export function chooserStart(home: string, suggestedName = ""): { folder: string; name: string } {
  const slash = suggestedName.lastIndexOf("/");
  if (slash < 0) return { folder: home, name: suggestedName };
  return { folder: suggestedName.slice(0, slash) || "/", name: suggestedName.slice(slash + 1) };
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}
