// Error texts as the user sees them.

function rawMessage(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err) {
    const m = (err as { message: unknown }).message;
    return typeof m === "string" ? m : String(m);
  }
  return String(err ?? "");
}

// The message without any leading run of "Error:" prefixes; "Unknown error" when nothing is left.
export function normalizeError(err: unknown): string {
  const text = rawMessage(err)
    .replace(/^(\s*error\s*:\s*)+/i, "")
    .trim();
  return text || "Unknown error";
}

export interface CodedMessage {
  code: string | null;
  text: string;
}

// "Error [429]: rate limit exceeded" → code 429 apart from its text.
export function splitErrorCode(message: string): CodedMessage {
  const m = /^Error \[(\d{3})\]:\s*([\s\S]*)$/.exec(message);
  return m ? { code: m[1], text: m[2] } : { code: null, text: message };
}

interface RecordApiError {
  response?: { message?: unknown; data?: unknown };
  originalError?: unknown;
  message?: string;
}

function isRecordApiError(err: unknown): err is RecordApiError {
  // The client names its errors "ClientResponseError <status>".
  const name = err && typeof err === "object" ? (err as { name?: unknown }).name : undefined;
  return typeof name === "string" && name.startsWith("ClientResponseError");
}

// A failed sign-in: the record API's per-field messages, else its message, else the failure's
// own text (the client wraps failures that happened before any answer, such as a refused
// consent, and its own message for them says nothing).
export function signInErrorText(err: unknown): string {
  if (isRecordApiError(err)) {
    const data = err.response?.data;
    if (data && typeof data === "object") {
      const fields = Object.values(data as Record<string, unknown>)
        .map((f) => (f && typeof f === "object" ? (f as { message?: unknown }).message : undefined))
        .filter((m): m is string => typeof m === "string" && m !== "");
      if (fields.length) return fields.join(" ");
    }
    const message = err.response?.message;
    if (typeof message === "string" && message) return message;
    let inner: unknown = err.originalError;
    while (isRecordApiError(inner) && inner.originalError) inner = inner.originalError;
    if (inner instanceof Error && inner.message) return inner.message;
    if (err.message) return err.message;
  }
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === "string" && err) return err;
  return "Unexpected error, please try again.";
}

// A message put before more sentences: its own full stop (or ! ? …) kept, one added when it has
// none, so "…invalid word range." is not followed by a second stop.
export function asSentence(text: string): string {
  const t = text.trimEnd();
  return /[.!?…]$/.test(t) ? t : `${t}.`;
}

// The prefix before a message that may already begin with it (an error passed up through two
// layers that each name the same failure).
export function withPrefix(prefix: string, text: string): string {
  return text.startsWith(prefix) ? text : prefix + text;
}

// "Show in Folder" needs a file manager on the machine the editor runs on; where there is none
// (browser mode on a machine without a desktop, say) the user learns it and where the file is.
export function showInFolderFailure(path: string, err: unknown): string {
  return `${asSentence(`The folder could not be opened: ${normalizeError(err)}`)} The edited file is saved at ${path}`;
}
