// Key names in tooltips and hints follow the user's platform: ⌘ on macOS, Ctrl elsewhere.
export const isMac = typeof navigator !== "undefined" && /Mac/i.test(navigator.platform);
