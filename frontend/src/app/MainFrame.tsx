import { useEffect } from "react";
import { AccountDrawer } from "../account/AccountDrawer";
import { BatchScreen } from "../batch/BatchScreen";
import { EditorFrame } from "../editor/EditorFrame";
import { FeedbackDialog } from "../feedback/FeedbackDialog";
import { CompleteDialog, ProcessingOverlay } from "../editor/ExportViews";
import { ShortfallDialog } from "../editor/ShortfallDialog";
import { useAppInfo } from "../stores/appInfo";
import { wireDrops } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { useUi } from "../stores/ui";
import { ErrorBanner } from "./ErrorBanner";
import { FfmpegHelpDialog } from "./FfmpegHelpDialog";
import { Header } from "./Header";
import { StatusMessage } from "./StatusMessage";
import { Welcome } from "./Welcome";

export function MainFrame() {
  const file = useMessages((s) => s.selectedFile);
  const batchOpen = useUi((s) => s.batchOpen);
  // The panel's FFmpeg status and version are asked once, when the frame is first built.
  useEffect(() => useAppInfo.getState().ask(), []);
  useEffect(wireDrops, []);
  return (
    <div className="frame">
      <Header />
      <div className="frame__banner">
        <ErrorBanner />
      </div>
      {file ? <EditorFrame /> : batchOpen ? <BatchScreen /> : <Welcome />}
      <StatusMessage />
      <AccountDrawer />
      {/* Beside the screens: deleting the original ends the editor while the dialog stays. */}
      <ShortfallDialog />
      <ProcessingOverlay />
      <CompleteDialog />
      <FeedbackDialog />
      <FfmpegHelpDialog />
    </div>
  );
}
