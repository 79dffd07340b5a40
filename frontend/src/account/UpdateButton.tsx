import { Download } from "lucide-react";
import { Button } from "../ui/Button";
import { Tooltip } from "../ui/Tooltip";
import { useAppUpdate } from "../stores/appUpdate";

// Shown in the header while an application update is available.
export function UpdateButton() {
  const status = useAppUpdate((s) => s.status);
  const update = useAppUpdate((s) => s.update);
  const openError = useAppUpdate((s) => s.openError);
  const opening = useAppUpdate((s) => s.opening);
  const openDownload = useAppUpdate((s) => s.openDownload);
  if (status !== "available" || !update) return null;
  const label = opening ? "Opening…" : openError ? "Retry download" : "Update available";
  const name = opening
    ? `Opening download Tessaro ${update.version}`
    : `${openError ? "Retry download" : "Update available. Download"} Tessaro ${update.version}`;
  return (
    <Tooltip content={`Download Tessaro ${update.version}`}>
      <Button variant="primary" size="sm" aria-label={name} disabled={opening} data-testid="update-button" onClick={() => void openDownload()}>
        <Download size={14} aria-hidden />
        {label}
      </Button>
    </Tooltip>
  );
}
