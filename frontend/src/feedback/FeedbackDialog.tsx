// The feedback form, opened from the header.
import { FEEDBACK_MAX_CHARS } from "../lib/feedback";
import { useFeedback } from "../stores/feedback";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";

export function FeedbackDialog() {
  const open = useFeedback((s) => s.open);
  const message = useFeedback((s) => s.message);
  const sending = useFeedback((s) => s.sending);
  const error = useFeedback((s) => s.error);
  const success = useFeedback((s) => s.success);
  const f = useFeedback.getState;
  const over = message.length > FEEDBACK_MAX_CHARS;
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && !sending && f().cancel()}
      title="Give Feedback"
      description="Tell us what’s working, what’s not, or what you want next."
      className="feedback"
      footer={
        <>
          <span className={["feedback__count small num", over ? "is-over" : ""].join(" ")} data-testid="feedback-count">
            {message.length}/{FEEDBACK_MAX_CHARS}
          </span>
          <span className="actionbar__spacer" />
          <Button variant="ghost" disabled={sending} onClick={() => f().cancel()}>
            Cancel
          </Button>
          <Button variant="primary" disabled={sending || !message.trim()} busy={sending} onClick={() => void f().send()}>
            {sending ? "Sending..." : "Send"}
          </Button>
        </>
      }
    >
      <textarea
        className="input feedback__text"
        rows={4}
        aria-label="Your feedback"
        placeholder="Type your feedback here..."
        value={message}
        disabled={sending}
        onChange={(e) => f().setMessage(e.target.value)}
      />
      {error ? (
        <p className="feedback__error small" role="alert">
          {error}
        </p>
      ) : (
        success && (
          <p className="feedback__success small" role="status">
            {success}
          </p>
        )
      )}
    </Dialog>
  );
}
