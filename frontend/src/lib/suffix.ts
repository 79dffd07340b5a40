// The file-name suffix of exports and what it makes of a file name.
export const SUFFIX_MESSAGE = "Remove filename characters such as /, \\, :, ?, or *.";

// eslint-disable-next-line no-control-regex
const forbidden = /[<>:"/\\|?*\u0000-\u001f]/;

export const isSuffixValid = (suffix: string) => !forbidden.test(suffix);

export const suffixInForce = (enabled: boolean, suffix: string) => (enabled ? suffix : "");

// The export's file name for a source: its base name without the extension, the suffix, and
// the output format's extension.
export function exportFileName(sourcePath: string | null, suffix: string, format: "mp3" | "opus"): string {
  // A path that starts with a slash is a POSIX path, where a backslash is part of a name.
  const segments = sourcePath ? sourcePath.split(sourcePath.startsWith("/") ? "/" : /[\\/]/) : [];
  const name = segments[segments.length - 1] ?? "";
  const dot = name.lastIndexOf(".");
  const stem = sourcePath ? (dot > 0 ? name.slice(0, dot) : name) : "Five Girls";
  return `${stem}${suffix}.${format}`;
}
