// The batch tool's status and installer, at the top of Settings and on the batch screen while
// the tool is missing. Asked afresh every time it is shown and whenever the tool was updated.
import { useEffect, useId, useLayoutEffect, useRef } from "react";
import { Terminal } from "lucide-react";
import { on } from "../bridge/bridge";
import { Button } from "../ui/Button";
import { ProgressBar } from "../ui/ProgressBar";
import { Spinner } from "../ui/Spinner";
import { useCli } from "../stores/cli";

export function CliCard() {
  const installed = useCli((s) => s.installed);
  const version = useCli((s) => s.version);
  const installing = useCli((s) => s.installing);
  const status = useCli((s) => s.status);
  const error = useCli((s) => s.error);
  const install = useCli((s) => s.install);
  const id = useId();

  // The pressed button goes while the install runs, and comes back after it: focus moves to
  // the progress and back, so that it stays in the card (an enclosing dialog would otherwise
  // take it and scroll to itself).
  const card = useRef<HTMLElement>(null);
  const progress = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const wasInstalling = useRef(installing);
  useLayoutEffect(() => {
    if (wasInstalling.current === installing) return;
    const active = document.activeElement;
    const ours = active === null || active === document.body || !!card.current?.contains(active);
    if (ours) (installing ? progress : button).current?.focus({ preventScroll: true });
    wasInstalling.current = installing;
  }, [installing]);

  useEffect(() => {
    void useCli.getState().refresh();
    return on("cli:updated", () => void useCli.getState().refresh());
  }, []);

  return (
    <section ref={card} className="cli-card" aria-labelledby={`${id}-title`} data-testid="cli-card">
      <div className="cli-card__head">
        <Terminal size={18} aria-hidden className="cli-card__icon" />
        <h3 id={`${id}-title`} className="cli-card__title">
          Tessaro CLI
        </h3>
        {installed === true && (
          <span className="pill pill--success" data-testid="cli-state">
            Installed
          </span>
        )}
        {installed === false && (
          <span className="pill" data-testid="cli-state">
            Not installed
          </span>
        )}
      </div>
      <p className="muted small">The command-line tool for batch audio cleaning. Required for batch processing features.</p>
      {installed === true && version && (
        <p className="mono small cli-card__version" data-testid="cli-version">
          {version}
        </p>
      )}
      {installing ? (
        <div ref={progress} className="cli-card__progress" tabIndex={-1}>
          <div className="cli-card__status" role="status" data-testid="cli-install-status">
            <Spinner size={14} />
            <span>{status}</span>
          </div>
          <ProgressBar value={60} label="Installing Tessaro CLI" />
        </div>
      ) : (
        installed !== null && (
          <div>
            <Button ref={button} size="sm" variant={installed ? "secondary" : "primary"} onClick={() => void install()}>
              {installed ? "Reinstall / Update" : "Install Tessaro CLI"}
            </Button>
          </div>
        )
      )}
      {error && (
        <p className="text-danger small" role="alert" data-testid="cli-install-error">
          {error}
        </p>
      )}
    </section>
  );
}
