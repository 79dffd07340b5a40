// Browser mode answers the editor's file and folder dialogs in the page. In the window the
// native dialogs do, and this renders nothing.
import { useCallback, useEffect, useState } from "react";
import { bridge, on } from "../bridge/bridge";
import { answerChooser, pendingChooserRequests, type ChooserRequest } from "../bridge/chooser";
import { FileChooser } from "./FileChooser";

export function FileChooserHost() {
  const [queue, setQueue] = useState<ChooserRequest[]>([]);
  const browserMode = bridge().transport.kind === "http";

  useEffect(() => {
    if (!browserMode) return;
    const add = (r: ChooserRequest) => setQueue((q) => (q.some((x) => x.id === r.id) ? q : [...q, r]));
    const offRequest = on("dialog:request", add);
    const offClosed = on("dialog:closed", ({ id }) => setQueue((q) => q.filter((x) => x.id !== id)));
    // Dialogs asked for before this page loaded (or while it reloaded) are still waiting.
    pendingChooserRequests().then(
      (list) => list.forEach(add),
      (err: unknown) => console.warn("[chooser] cannot read waiting dialogs", err),
    );
    return () => {
      offRequest();
      offClosed();
    };
  }, [browserMode]);

  const finish = useCallback((id: string, paths: string[]) => {
    setQueue((q) => q.filter((x) => x.id !== id));
    answerChooser(id, paths).catch((err: unknown) => console.warn("[chooser] answer not delivered", err));
  }, []);

  const current = queue[0];
  if (!current) return null;
  return <FileChooser key={current.id} request={current} onDone={(paths) => finish(current.id, paths)} />;
}
