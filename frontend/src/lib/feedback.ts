// The feedback record the form stores in the cloud service's "feedback" collection.
import type { EnvironmentReport } from "../config";

export const FEEDBACK_MAX_CHARS = 5000;

export type FeedbackScreen = "welcome" | "editor";

export interface FeedbackInput {
  userId: string;
  message: string;
  screen: FeedbackScreen;
  environment: EnvironmentReport | null;
  userAgent: string;
  locale: string;
  timezoneOffsetMinutes: number;
  tier: string | null;
}

export interface FeedbackRecord {
  user: string;
  message: string;
  platform?: string;
  arch?: string;
  build_type?: string;
  screen: FeedbackScreen;
  metadata: {
    client: { userAgent: string; locale: string; timezoneOffsetMinutes: number };
    app: { selectedService: "tessaro"; subscriptionTier: string | null };
  };
}

// The trimmed message cut to its first 5000 characters, counted as the service counts them
// (code points), so that an emoji at the edge is neither split nor refused.
export function feedbackMessage(text: string): string {
  const chars = Array.from(text.trim());
  return chars.length > FEEDBACK_MAX_CHARS ? chars.slice(0, FEEDBACK_MAX_CHARS).join("") : text.trim();
}

export function feedbackRecord(f: FeedbackInput): FeedbackRecord {
  const record: FeedbackRecord = {
    user: f.userId,
    message: feedbackMessage(f.message),
    screen: f.screen,
    metadata: {
      client: { userAgent: f.userAgent, locale: f.locale, timezoneOffsetMinutes: f.timezoneOffsetMinutes },
      app: { selectedService: "tessaro", subscriptionTier: f.tier },
    },
  };
  if (f.environment) {
    record.platform = f.environment.platform;
    record.arch = f.environment.arch;
    record.build_type = f.environment.buildType;
  }
  return record;
}
