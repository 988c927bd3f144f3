// The account sign-in client: the Account panel, the session in memory, the kept refresh token in
// the system keyring, window.tovikLabelAuth and the owner-only advanced section.
import { ACCOUNT_API, ACCOUNT_KEY, ACCOUNT_PORTAL } from "../build-settings.js";
import { createAccountApi } from "./account-api.js";
import {
  STORE,
  TEXTS,
  isOwner,
  keptRefreshToken,
  keptText,
  refreshTokenOf,
  roleReadPath,
  tokenDue,
  userLine,
} from "./account-rules.js";
import { createKeptSession, takeLegacyKept } from "./kept-session.js";

const nowSeconds = () => Date.now() / 1000;
const message = (error) => (error && typeof error.message === "string" ? error.message : String(error));

export function initSignIn() {
  const $ = (id) => document.getElementById(id);
  const form = $("tovik-login");
  const email = $("tovik-email");
  const password = $("tovik-password");
  const showPassword = $("tovik-show-password");
  const signin = $("tovik-signin");
  const portal = $("tovik-portal");
  const block = $("tovik-signedin");
  const user = $("tovik-user");
  const signout = $("tovik-signout");
  const status = $("tovik-auth-status");

  const service = createAccountApi({ fetch: (...args) => window.fetch(...args), api: ACCOUNT_API, key: ACCOUNT_KEY });
  const kept = createKeptSession(() => window.tovikNative);

  let session = null;
  let refreshPromise = null;
  // The refresh token last handed to the keyring (the page is its only writer), so a refresh
  // needs no keyring read.
  let keptToken = null;
  // Counts sign-ins and sign-outs, so the restore at start can tell that the user acted meanwhile.
  let changes = 0;

  const setStatus = (text) => {
    if (status) status.textContent = text;
  };

  function hideAdvanced() {
    for (const el of document.querySelectorAll(".advanced-tools")) {
      el.hidden = true;
      el.open = false;
    }
  }

  // Keeps the reply's refresh token. `forSession` set: a sign-in or restore, which says once when
  // the session cannot outlive the program.
  function keep(reply, forSession) {
    const token = refreshTokenOf(reply);
    if (token === null) return;
    keptToken = token;
    kept.store(keptText(token)).catch(() => {
      if (forSession && session === forSession) setStatus(TEXTS.noKeyring);
    });
  }

  function accept(reply) {
    reply._received_at = Math.floor(nowSeconds());
    session = reply;
  }

  async function loadAccountRole() {
    hideAdvanced();
    const asked = session;
    if (!asked || !asked.access_token || !asked.user || !asked.user.id) return;
    let reply;
    try {
      reply = await service.get(roleReadPath(asked.user.id), asked.access_token);
    } catch {
      return;
    }
    if (!session || !session.user || session.user.id !== asked.user.id) return;
    const owner = isOwner(reply);
    for (const el of document.querySelectorAll(".advanced-tools")) {
      el.hidden = !owner;
      if (!owner) el.open = false;
    }
  }

  async function showSignedIn(reply) {
    changes += 1;
    hideAdvanced();
    accept(reply);
    keep(reply, reply);
    password.value = "";
    form.hidden = true;
    block.hidden = false;
    user.textContent = userLine(reply);
    setStatus("");
    await loadAccountRole();
  }

  function showSignedOut() {
    changes += 1;
    window.dispatchEvent(new Event("tovik-label-signed-out"));
    hideAdvanced();
    session = null;
    keptToken = null;
    kept.clear().catch(() => {});
    form.hidden = false;
    block.hidden = true;
    password.value = "";
  }

  function refreshAccessToken() {
    if (refreshPromise) return refreshPromise;
    const run = (async () => {
      const token = keptToken ?? refreshTokenOf(session);
      if (token === null) throw new Error(TEXTS.expired);
      const before = session;
      const reply = await service.token("refresh_token", { refresh_token: token });
      if (session !== before) return session && session.access_token ? session.access_token : null;
      accept(reply);
      keep(reply, null);
      return reply.access_token;
    })();
    refreshPromise = run;
    const settle = () => {
      if (refreshPromise === run) refreshPromise = null;
    };
    run.then(settle, settle);
    return run;
  }

  function getAccessToken() {
    if (!session || !session.access_token) return Promise.resolve(null);
    if (!tokenDue(session, nowSeconds())) return Promise.resolve(session.access_token);
    return refreshAccessToken();
  }

  async function restore() {
    const startedAt = changes;
    // A value under the old local-storage key moves to the keyring once; the key goes in any case.
    const legacy = takeLegacyKept(() => window.localStorage, STORE);
    let text = legacy;
    if (legacy === null) {
      try {
        text = await kept.load();
      } catch {
        return; // no keyring: nothing was kept
      }
    }
    if (text === null) return;
    // Signed in (or out) by hand while the keyring was read: what the user did stands.
    if (changes !== startedAt) return;
    let token;
    try {
      token = keptRefreshToken(text);
    } catch {
      showSignedOut();
      setStatus(TEXTS.signInAgain);
      return;
    }
    if (token === null) return;
    if (legacy !== null) kept.store(text).catch(() => {});
    keptToken = token;
    let reply;
    try {
      reply = await service.token("refresh_token", { refresh_token: token });
    } catch {
      // A sign-in that finished meanwhile is not undone by the old session's failure.
      if (changes !== startedAt) return;
      showSignedOut();
      setStatus(TEXTS.signInAgain);
      return;
    }
    await showSignedIn(reply);
  }

  if (portal) portal.href = ACCOUNT_PORTAL;
  showPassword.addEventListener("change", () => {
    password.type = showPassword.checked ? "text" : "password";
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    signin.click();
  });
  password.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    signin.click();
  });
  signin.addEventListener("click", async (event) => {
    event.preventDefault();
    // Disabled before anything is awaited, so one press sends one request.
    signin.disabled = true;
    setStatus(TEXTS.signingIn);
    try {
      const address = email.value.trim();
      const secret = password.value;
      if (!address || !secret) {
        setStatus(TEXTS.enterBoth);
        return;
      }
      let reply;
      try {
        reply = await service.token("password", { email: address, password: secret });
      } catch (error) {
        setStatus(message(error));
        return;
      }
      await showSignedIn(reply);
    } finally {
      signin.disabled = false;
    }
  });
  signout.addEventListener("click", () => {
    showSignedOut();
    setStatus(TEXTS.signedOut);
  });

  window.tovikLabelAuth = Object.freeze({ getAccessToken });
  restore().catch(() => {});
}
