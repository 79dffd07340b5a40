// The batch screen: many files cleaned in one run of the batch tool. It replaces the welcome
// screen until "Back to main screen"; the run it started goes on while it is closed.
import { useEffect } from "react";
import { ArrowLeft } from "lucide-react";
import { Banner } from "../ui/Banner";
import { Button } from "../ui/Button";
import { CliCard } from "../account/CliCard";
import { UpgradeButton } from "../app/UpgradeButton";
import { upgradeHint } from "../lib/upgrade";
import { useBatch } from "../stores/batch";
import { useCli } from "../stores/cli";
import { useRowPlayer } from "../stores/rowPlayer";
import { useSession } from "../stores/session";
import { useUi } from "../stores/ui";
import { BatchFiles } from "./BatchFiles";
import { BatchOptions } from "./BatchOptions";
import { BatchOutput, BatchProgress } from "./BatchProgress";
import { DeleteSourceAsk } from "./DeleteSourceAsk";

function Notice() {
  const notice = useBatch((s) => s.notice);
  const setNotice = useBatch((s) => s.setNotice);
  const tier = useSession((s) => s.subscription?.tier);
  if (!notice) return null;
  const hint = upgradeHint(notice, tier);
  return (
    <Banner
      tone="error"
      testId="batch-notice"
      actions={
        <>
          {hint && <UpgradeButton label={hint} />}
          <Button variant="ghost" size="sm" onClick={() => setNotice("")}>
            Dismiss
          </Button>
        </>
      }
    >
      {notice}
    </Banner>
  );
}

export function BatchScreen() {
  const toolVersion = useBatch((s) => s.toolVersion);
  const cliInstalled = useCli((s) => s.installed);
  const userId = useSession((s) => s.user?.id ?? "");
  const closeBatch = useUi((s) => s.closeBatch);

  useEffect(() => {
    useBatch.getState().openScreen();
    void useCli.getState().refresh();
    // Leaving stops the row player; the run itself goes on.
    return () => useRowPlayer.getState().release();
  }, []);

  useEffect(() => {
    void useBatch.getState().checkAvailability();
  }, [userId]);

  return (
    <main className="batch" data-testid="batch-screen">
      <div className="batch__head">
        <Button variant="ghost" size="sm" onClick={closeBatch}>
          <ArrowLeft size={14} aria-hidden /> Back to main screen
        </Button>
        <h1 className="batch__title">Batch processing</h1>
        {toolVersion && (
          <span className="badge batch__version mono" data-testid="batch-cli-version">
            CLI {toolVersion}
          </span>
        )}
      </div>
      <Notice />
      {cliInstalled === false && <CliCard />}
      <div className="batch__grid">
        <div className="batch__setup">
          <BatchFiles />
          <BatchOptions />
        </div>
        <div className="batch__run">
          <BatchProgress />
          <BatchOutput />
          <DeleteSourceAsk />
        </div>
      </div>
    </main>
  );
}
