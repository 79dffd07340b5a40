// What the AI review is doing for the shown transcript, with the one action that fits.
import { distinctFlagged, wordsCount } from "../lib/aiReview";
import { useEditor } from "../stores/editor";
import { useMessages } from "../stores/messages";
import { useSettings } from "../stores/settings";
import { Button } from "../ui/Button";

export function AiBanner() {
  const status = useEditor((s) => s.aiStatus);
  const error = useEditor((s) => s.aiError);
  const ranges = useEditor((s) => s.aiRanges);
  const settings = useSettings((s) => s.aiSettings);
  const busy = useMessages((s) => s.busy);
  const run = () => void useEditor.getState().runReviewOnDemand();
  let text: string;
  let action: React.ReactNode = null;
  let tone = "info";
  if (status === "analyzing") {
    text = "AI review in progress — transcript is locked; skip to use database detections now.";
    action = (
      <Button size="sm" variant="secondary" onClick={() => useEditor.getState().skipReview()}>
        Skip AI review
      </Button>
    );
  } else if (status === "failed" && settings) {
    tone = "error";
    text = `AI review failed. ${error} Existing selections were kept. Database suggestions remain available below.`;
    action = (
      <Button size="sm" variant="secondary" disabled={busy} onClick={run}>
        Retry
      </Button>
    );
  } else if (!settings) {
    tone = "error";
    text = `${error || "AI settings are unavailable. Check Settings or retry."} Database suggestions remain available.`;
    action = (
      <Button size="sm" variant="secondary" disabled={busy} onClick={run}>
        Retry
      </Button>
    );
  } else if (!settings.enabled) {
    text = "AI lyric review is off — database detections still work. Enable AI in Settings for extra context-aware findings.";
  } else if (status === "completed") {
    tone = "success";
    text = `AI review complete. ${wordsCount(distinctFlagged(ranges))} flagged and ready for review.`;
    action = (
      <Button size="sm" variant="secondary" disabled={busy} onClick={run}>
        Run again
      </Button>
    );
  } else {
    text = "AI review is on for this transcript.";
    action = (
      <Button size="sm" variant="secondary" disabled={busy} onClick={run}>
        Run AI review
      </Button>
    );
  }
  return (
    <div className={`ai-banner ai-banner--${tone}`} data-testid="ai-banner" data-status={status}>
      {/* One line; the whole text on hover and for screen readers. */}
      <p title={text}>{text}</p>
      {action}
    </div>
  );
}
