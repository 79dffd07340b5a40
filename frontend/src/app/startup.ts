// What runs before the first screen and when the root mounts.
import { App } from "../bridge/methods";
import { logLine } from "../lib/log";
import { migrateStorage } from "../lib/storage";
import { useAppUpdate } from "../stores/appUpdate";
import { useOnline } from "../stores/online";
import { useSession } from "../stores/session";
import { useSettings } from "../stores/settings";
import { useWords } from "../stores/words";

const ignore = () => {};

// When the script loads: storage housekeeping, and a stored session brought up to date.
export function beforeFirstScreen(): void {
  migrateStorage();
  const session = useSession.getState();
  if (session.signedIn) {
    void session
      .refreshIfNeeded()
      .then(() => session.loadBilling())
      .catch(ignore);
  }
}

let mounted = false;

// When the root mounts (once per page; React's development double mount changes nothing).
export function onRootMount(): void {
  if (mounted) return;
  mounted = true;
  useOnline.getState().start();
  void useAppUpdate.getState().check(false);
  if (useSettings.getState().checkUpdatesOnStartup) {
    App.UpdateInstalledCLI([]).catch((err: unknown) =>
      logLine(`[cli] Startup update skipped: ${err instanceof Error ? err.message : String(err)}`),
    );
  }
  void useWords.getState().load();
  useSettings
    .getState()
    .loadAISettings()
    .catch(ignore);
  const session = useSession.getState();
  if (session.signedIn) {
    void session
      .refreshIfNeeded()
      .then(() => session.loadBilling())
      .catch(ignore);
  }
}
