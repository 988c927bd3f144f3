// Pure rules of the sign-in client: addresses, replies, expiry, role and the kept-session text.

// Key name of the kept session (the keyring item's key; formerly a local-storage key).
export const STORE = "tovik-label-desktop-session-v1";

// A refresh token is kept only while it has this much life left or more before a refresh is due.
export const REFRESH_MARGIN_SECONDS = 120;

export const TEXTS = Object.freeze({
  signingIn: "Signing in...",
  enterBoth: "Enter your email and password.",
  signedOut: "Signed out.",
  signInAgain: "Please sign in again.",
  expired: "Session expired. Please sign in again.",
  signedInAs: "Signed in as ",
  noKeyring: "Signed in for this session only: no system keyring is available.",
  insecureApi: "Sign-in is unavailable: this build's account service address does not start with https://.",
});

// The password and the tokens cross this link: https only, except plain http to the loopback
// address, which test builds point at a local stand-in. No path, no trailing slash.
export function accountApiAllowed(api) {
  if (typeof api !== "string") return false;
  return /^https:\/\/[^/?#\s@]+$/.test(api) || /^http:\/\/127\.0\.0\.1:\d{1,5}$/.test(api);
}

// A body that is not JSON counts as an empty object, also for a successful reply.
export function parseBody(text) {
  try {
    const value = JSON.parse(text);
    return value === undefined ? {} : value;
  } catch {
    return {};
  }
}

function nonEmptyText(v) {
  return typeof v === "string" && v !== "" ? v : null;
}

// The message of a reply whose status is outside 200 to 299.
export function replyErrorMessage(status, body) {
  const b = body && typeof body === "object" ? body : {};
  for (const key of ["msg", "error_description", "message", "error"]) {
    const text = nonEmptyText(b[key]);
    if (text !== null) return text;
  }
  return `Request failed: ${status}`;
}

// A token reply that carries no access token would show "Signed in" while nothing can print:
// such a reply counts as a failed request.
export function checkTokenReply(status, body) {
  if (!body || typeof body !== "object" || Array.isArray(body) || nonEmptyText(body.access_token) === null) {
    throw new Error(`Request failed: ${status}`);
  }
  return body;
}

export function roleReadPath(userId) {
  return `/rest/v1/platform_roles?select=role&user_id=eq.${encodeURIComponent(String(userId))}&limit=1`;
}

// Epoch seconds at which the access token expires, or null when the session gives none.
export function expiryOf(session) {
  if (!session) return null;
  if (session.expires_at) return Number(session.expires_at);
  if (session._received_at && session.expires_in) return Number(session._received_at) + Number(session.expires_in);
  return null;
}

// Due: no expiry, or REFRESH_MARGIN_SECONDS or less left at `nowSeconds` (with fractions).
export function tokenDue(session, nowSeconds) {
  const expiry = expiryOf(session);
  return !(expiry !== null && nowSeconds < expiry - REFRESH_MARGIN_SECONDS);
}

export function isOwner(reply) {
  return Array.isArray(reply) && !!reply[0] && typeof reply[0] === "object" && reply[0].role === "owner";
}

export function userLine(session) {
  const email = session && session.user ? nonEmptyText(session.user.email) : null;
  return TEXTS.signedInAs + (email ?? "seller");
}

export function refreshTokenOf(reply) {
  return reply && typeof reply === "object" ? nonEmptyText(reply.refresh_token) : null;
}

// The kept text: exactly {"refresh_token":"…"}.
export function keptText(refreshToken) {
  return JSON.stringify({ refresh_token: refreshToken });
}

// The refresh token in a kept text, or null when it holds none; throws when the text is not JSON.
export function keptRefreshToken(text) {
  const value = JSON.parse(text);
  return value && typeof value === "object" ? nonEmptyText(value.refresh_token) : null;
}
