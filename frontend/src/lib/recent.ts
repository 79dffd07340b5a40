// The recent-files list of the welcome screen: newest first, unique by path, five at most.
import { displayPath } from "./format";
import type { RecentFile } from "./storage";

export const RECENT_MAX = 5;

export function addRecent(list: readonly RecentFile[], path: string, now: number): RecentFile[] {
  return [{ path, openedAt: now }, ...list.filter((f) => f.path !== path)].slice(0, RECENT_MAX);
}

export const removeRecent = (list: readonly RecentFile[], path: string) => list.filter((f) => f.path !== path);

export function recentName(path: string): string {
  const parts = displayPath(path).split(/[\\/]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

// The folder, with a macOS home folder shown as "~".
export function recentFolder(path: string): string {
  const parts = displayPath(path).split(/[\\/]/).filter((p) => p !== "");
  const folder = parts.slice(0, -1);
  if (path.startsWith("/Users/") && folder.length >= 2 && folder[0] === "Users") return ["~", ...folder.slice(2)].join("/");
  return (path.startsWith("/") ? "/" : "") + folder.join("/");
}

export function recentTime(openedAt: number, now: number, locale?: string): string {
  const minutes = Math.round((now - openedAt) / 60_000);
  if (now - openedAt < 60_000) return "Just now";
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} h ago`;
  const days = Math.round(hours / 24);
  if (days === 1) return "Yesterday";
  if (days < 7) return `${days} days ago`;
  return new Date(openedAt).toLocaleDateString(locale);
}
