// Browser mode's way in for a dropped file. A page never learns where a dropped file lives, so
// its bytes go to the editor, which keeps them in its cache folder and answers the path, to be
// opened like a chosen file. The request carries the page's token in its cookie, as every
// /bridge/ request does. XMLHttpRequest rather than fetch: only it reports upload progress.

export class UploadError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "UploadError";
  }
}

type Answer = { path?: unknown; error?: unknown };

function answer(text: string): Answer | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" ? (v as Answer) : null;
  } catch {
    return null; // not JSON: the status says what happened
  }
}

export function uploadFile(file: File, onProgress: (fraction: number) => void = () => {}, win: Window = window): Promise<string> {
  return new Promise((resolve, reject) => {
    const xhr = new (win as unknown as { XMLHttpRequest: typeof XMLHttpRequest }).XMLHttpRequest();
    xhr.open("POST", `/bridge/upload?name=${encodeURIComponent(file.name)}`);
    xhr.withCredentials = true;
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.addEventListener("progress", (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    });
    xhr.addEventListener("load", () => {
      const body = answer(xhr.responseText);
      if (xhr.status === 200 && typeof body?.path === "string" && body.path) {
        onProgress(1);
        resolve(body.path);
        return;
      }
      const text = typeof body?.error === "string" && body.error ? body.error : `upload failed with status ${xhr.status}`;
      reject(new UploadError(text));
    });
    xhr.addEventListener("error", () => reject(new UploadError("Could not send the file to Tessaro Editor. Is it still running?")));
    xhr.addEventListener("abort", () => reject(new UploadError("The upload was cancelled.")));
    xhr.send(file);
  });
}
