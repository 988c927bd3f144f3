// A local stand-in for the account service (loopback, no dependencies): the token endpoint with the
// password and refresh-token grants (refresh tokens rotate and are single-use), the platform_roles
// read, the CORS preflight, and the service's error bodies. Tests steer it through the returned object.
//
//   const service = await startAccountService({ key: "sb_publishable_…" });
//   service.addUser({ email: "a@b.c", password: "pw", id: "u 1/x", role: "owner" });
//   const gate = service.hold("refresh"); await gate.arrived; …; gate.release();
//   service.log → [{ method, url, route, headers, body, origin }]

import { createServer } from "node:http";

const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "apikey, authorization, content-type",
  "access-control-allow-methods": "GET, POST, OPTIONS",
};

export const ERRORS = Object.freeze({
  badKey: { status: 401, body: { message: "Invalid API key", hint: "Double check your Supabase `anon` or `service_role` API key." } },
  badLogin: { status: 400, body: { code: 400, error_code: "invalid_credentials", msg: "Invalid login credentials" } },
  unknownRefresh: {
    status: 400,
    body: { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token: Refresh Token Not Found" },
  },
  reusedRefresh: {
    status: 400,
    body: { code: 400, error_code: "refresh_token_already_used", msg: "Invalid Refresh Token: Already Used" },
  },
  legacyGrant: { status: 400, body: { error: "invalid_grant", error_description: "Invalid Refresh Token" } },
  jwtExpired: { status: 401, body: { code: "PGRST301", details: null, hint: null, message: "JWT expired" } },
  badQuery: { status: 400, body: { code: "PGRST100", message: "unexpected query for platform_roles" } },
});

export async function startAccountService({ port = 0, key = "" } = {}) {
  const users = new Map(); // email → { email, password, id, role, noEmail }
  const refreshTokens = new Map(); // token → { user, used }
  const accessTokens = new Map(); // token → { user, expiresAt }
  const log = [];
  const holds = []; // { route, arrived, release }
  const forced = []; // { route, status, raw } or { route, drop: true }
  let counter = 0;

  const service = {
    log,
    key,
    // Seconds since the epoch as the service sees them (tests align it with the page's fixed clock).
    now: () => Date.now() / 1000,
    lifetime: 3600,
    omitExpiresAt: false,
    omitExpiresIn: false,
    omitRefreshToken: false,
    // No network: every connection is dropped before a reply.
    down: false,
    url: "",
    port: 0,
    addUser(user) {
      const u = { role: null, ...user };
      users.set(u.email, u);
      return u;
    },
    // Holds the next request of a route ("password", "refresh", "role") until released.
    hold(route) {
      let release;
      let arrivedResolve;
      const gate = new Promise((r) => (release = r));
      const arrived = new Promise((r) => (arrivedResolve = r));
      holds.push({ route, gate, arrivedResolve });
      return { arrived, release: () => release() };
    },
    // The next request of the route gets this reply (raw text body) or a dropped connection.
    forceNext(route, reply) {
      forced.push({ route, ...reply });
    },
    // Back to the defaults between tests (users and issued tokens stay).
    reset() {
      log.length = 0;
      holds.length = 0;
      forced.length = 0;
      Object.assign(service, { lifetime: 3600, omitExpiresAt: false, omitExpiresIn: false, omitRefreshToken: false, down: false });
      service.now = () => Date.now() / 1000;
    },
    requests(route) {
      return log.filter((e) => e.route === route);
    },
    // Refresh tokens handed out and not yet used.
    liveRefreshTokens() {
      return [...refreshTokens].filter(([, v]) => !v.used).map(([t]) => t);
    },
    close: () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  };

  function issue(user) {
    counter += 1;
    const now = service.now();
    const access = `at-${counter}-${Math.random().toString(36).slice(2)}`;
    const refresh = `rt-${counter}-${Math.random().toString(36).slice(2)}`;
    accessTokens.set(access, { user, expiresAt: now + service.lifetime });
    const reply = { access_token: access, token_type: "bearer" };
    if (!service.omitExpiresIn) reply.expires_in = service.lifetime;
    if (!service.omitExpiresAt) reply.expires_at = Math.floor(now) + service.lifetime;
    if (!service.omitRefreshToken) {
      reply.refresh_token = refresh;
      refreshTokens.set(refresh, { user, used: false });
    }
    reply.user = { id: user.id, aud: "authenticated", role: "authenticated" };
    if (!user.noEmail) reply.user.email = user.email;
    return reply;
  }

  function routeOf(method, url) {
    if (method === "POST" && url.pathname === "/auth/v1/token") {
      const grant = url.searchParams.get("grant_type");
      if (url.search === "?grant_type=password") return "password";
      if (url.search === "?grant_type=refresh_token") return "refresh";
      return `token:${grant}`;
    }
    if (method === "GET" && url.pathname === "/rest/v1/platform_roles") return "role";
    return "other";
  }

  function answer(route, headers, raw, url) {
    if (headers.apikey !== service.key) return ERRORS.badKey;
    if (route === "password" || route === "refresh") {
      if (headers["content-type"] !== "application/json") return { status: 400, body: { msg: "Content-Type must be application/json" } };
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        return { status: 400, body: { code: 400, error_code: "bad_json", msg: "Could not parse request body as JSON" } };
      }
      if (route === "password") {
        const user = users.get(body.email);
        if (!user || user.password !== body.password) return ERRORS.badLogin;
        return { status: 200, body: issue(user) };
      }
      const entry = refreshTokens.get(body.refresh_token);
      if (!entry) return ERRORS.unknownRefresh;
      if (entry.used) return ERRORS.reusedRefresh;
      entry.used = true;
      return { status: 200, body: issue(entry.user) };
    }
    if (route === "role") {
      const auth = /^Bearer (.+)$/.exec(headers.authorization ?? "");
      const access = auth && accessTokens.get(auth[1]);
      if (!access || access.expiresAt <= service.now()) return ERRORS.jwtExpired;
      const q = url.search;
      const prefix = "?select=role&user_id=eq.";
      if (!q.startsWith(prefix) || !q.endsWith("&limit=1")) return ERRORS.badQuery;
      const id = decodeURIComponent(q.slice(prefix.length, -"&limit=1".length));
      if (id !== access.user.id) return { status: 200, body: [] };
      return { status: 200, body: access.user.role === null ? [] : [{ role: access.user.role }] };
    }
    return { status: 404, body: { message: "not found" } };
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const url = new URL(req.url, "http://127.0.0.1");
      if (service.down) {
        log.push({ method: req.method, url: req.url, route: "down", headers: req.headers, body: "", origin: req.headers.origin });
        req.socket.destroy();
        return;
      }
      if (req.method === "OPTIONS") {
        log.push({ method: "OPTIONS", url: req.url, route: "preflight", headers: req.headers, body: "", origin: req.headers.origin });
        res.writeHead(204, { ...CORS, "access-control-max-age": "0" }).end();
        return;
      }
      const raw = Buffer.concat(chunks).toString("utf8");
      const route = routeOf(req.method, url);
      log.push({ method: req.method, url: req.url, route, headers: req.headers, body: raw, origin: req.headers.origin });
      const held = holds.findIndex((h) => h.route === route);
      if (held >= 0) {
        const [h] = holds.splice(held, 1);
        h.arrivedResolve();
        await h.gate;
      }
      const f = forced.findIndex((x) => x.route === route);
      if (f >= 0) {
        const [reply] = forced.splice(f, 1);
        if (reply.drop) {
          req.socket.destroy();
          return;
        }
        res.writeHead(reply.status, { ...CORS, "content-type": "application/json" }).end(reply.raw ?? "");
        return;
      }
      const { status, body } = answer(route, req.headers, raw, url);
      res.writeHead(status, { ...CORS, "content-type": "application/json" }).end(JSON.stringify(body));
    });
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(port, "127.0.0.1", ok);
  });
  service.port = server.address().port;
  service.url = `http://127.0.0.1:${service.port}`;
  return service;
}
