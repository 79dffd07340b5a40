// Browser mode's notice that the page has lost its editor: shown over every screen, since
// nothing on the page works until the editor answers again.
import { Unplug } from "lucide-react";
import { useEffect } from "react";
import { useLink, watchLink } from "../stores/link";

export function LinkBanner() {
  const state = useLink((s) => s.state);
  useEffect(watchLink, []);
  if (state === "up") return null;
  return (
    <div className="link-banner" role="alert" data-testid="editor-gone">
      <Unplug size={18} aria-hidden className="link-banner__icon" />
      {state === "gone" ? (
        <p>
          <strong>Tessaro Editor has stopped.</strong> Start it again, then reload this page from the address it prints.
        </p>
      ) : (
        <p>
          <strong>Tessaro Editor was started again.</strong> Open the address it printed to reconnect this page.
        </p>
      )}
    </div>
  );
}
