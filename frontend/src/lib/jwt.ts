// When a session token needs refreshing.
export const REFRESH_WINDOW_S = 86_400;

function base64UrlDecode(part: string): string {
  const b64 = part.replace(/-/g, "+").replace(/_/g, "/");
  const padded = b64 + "=".repeat((4 - (b64.length % 4)) % 4);
  return decodeURIComponent(
    Array.from(atob(padded), (c) => "%" + c.charCodeAt(0).toString(16).padStart(2, "0")).join(""),
  );
}

// The token's `exp` in seconds, or null when the token carries no readable one.
export function tokenExpiry(token: string): number | null {
  const part = token.split(".")[1];
  if (!part) return null;
  try {
    const payload = JSON.parse(base64UrlDecode(part)) as { exp?: unknown };
    return typeof payload.exp === "number" && Number.isFinite(payload.exp) ? payload.exp : null;
  } catch {
    return null;
  }
}

export function isTokenValid(token: string, nowS: number = Date.now() / 1000): boolean {
  const exp = tokenExpiry(token);
  return exp !== null && exp > nowS;
}

// Refresh once a valid token is within a day of its expiry.
export function needsRefresh(token: string, nowS: number = Date.now() / 1000): boolean {
  const exp = tokenExpiry(token);
  if (exp === null || exp <= nowS) return false;
  return exp - nowS <= REFRESH_WINDOW_S;
}
