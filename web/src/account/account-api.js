// Requests to the account service, with the fetch function passed in.
import { TEXTS, accountApiAllowed, checkTokenReply, parseBody, replyErrorMessage } from "./account-rules.js";

export function createAccountApi({ fetch, api, key }) {
  const allowed = accountApiAllowed(api);

  // Resolves to the parsed body of a 2xx reply; rejects with the service's message, or with the
  // web view's own error when no reply came.
  async function request(path, { method = "GET", body, token } = {}) {
    if (!allowed) throw new Error(TEXTS.insecureApi);
    const headers = { apikey: key, "Content-Type": "application/json" };
    if (token !== undefined) headers.Authorization = `Bearer ${token}`;
    const init = { method, headers };
    if (body !== undefined) init.body = JSON.stringify(body);
    const response = await fetch(api + path, init);
    const parsed = parseBody(await response.text());
    if (response.status < 200 || response.status > 299) throw new Error(replyErrorMessage(response.status, parsed));
    return { status: response.status, body: parsed };
  }

  return {
    // The password and refresh grants: a session object.
    async token(grant, body) {
      const reply = await request(`/auth/v1/token?grant_type=${grant}`, { method: "POST", body });
      return checkTokenReply(reply.status, reply.body);
    },
    async get(path, token) {
      return (await request(path, { method: "GET", token })).body;
    },
  };
}
