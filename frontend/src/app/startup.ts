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

// A stored session is brought up to date once per page: both start-up points ask for it, and
// the second finds the first one's work under way instead of fetching the account again.
let sessionCatchUp: Promise<void> | null = null;
function catchUpSession(): void {
  const session = useSession.getState();
  if (!session.signedIn || sessionCatchUp) return;
  sessionCatchUp = session
    .refreshIfNeeded()
    .then(() => session.loadBilling())
    .catch(ignore);
}

// When the script loads: storage housekeeping, and a stored session brought up to date.
export function beforeFirstScreen(): void {
  migrateStorage();
  catchUpSession();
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
  catchUpSession();
}
