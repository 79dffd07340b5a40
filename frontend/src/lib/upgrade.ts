// Which upgrade button, if any, belongs beside a message shown to a free user.
const hints: Array<[RegExp, string]> = [
  [/rate limit/i, "Upgrade for more transcriptions"],
  [
    /out of credits|out of songs|not enough|insufficient|credits or minutes|daily.song.limit|song.too.long|upgrade for more songs/i,
    "Upgrade for more songs",
  ],
  [/busy right now|too many concurrent/i, "Upgrade for more transcription access"],
];

export function matchUpgradeHint(message: string): string | null {
  for (const [pattern, label] of hints) if (pattern.test(message)) return label;
  return null;
}

export function upgradeHint(message: string, tier: string | undefined): string | null {
  return tier === "free" ? matchUpgradeHint(message) : null;
}
