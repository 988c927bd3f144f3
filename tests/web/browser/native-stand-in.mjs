// A stand-in for the shell's window.tovikNative, for page tests in Chromium.
//
//   const native = await installNativeStandIn(page, { greet: ({ name }) => `Hello, ${name}!` });
//   ... native.calls → [{ command, args, value | error }]; native.emit("event", payload)
//
// Like the real bridge, every argument and result crosses as JSON text (so a page that sends a typed array
// or a Map sees what the shell would make of it), failures reject with a plain string, and a command the
// table lacks rejects with the dispatcher's own text. A handler may be async, throw a string or an Error,
// and be replaced at any time through native.commands.

const BINDING = "__tovikStandInCall";
const EMIT = "__tovikStandInEmit";

export function failureText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export async function installNativeStandIn(page, commands = {}) {
  const calls = [];
  const table = { ...commands };

  await page.exposeBinding(BINDING, async (_source, command, argsJson, bytesBase64) => {
    const args = bytesBase64 === null ? JSON.parse(argsJson) : Buffer.from(bytesBase64, "base64");
    const call = { command, args };
    calls.push(call);
    try {
      const handler = Object.hasOwn(table, command) ? table[command] : undefined;
      if (typeof handler !== "function") throw `Command ${command} not found`;
      const value = await handler(args, call);
      // The native side answers JSON: undefined becomes null, and what JSON cannot carry is lost here too.
      const text = JSON.stringify(value === undefined ? null : value);
      call.value = JSON.parse(text);
      return `{"ok":true,"value":${text}}`;
    } catch (error) {
      call.error = failureText(error);
      return JSON.stringify({ ok: false, error: call.error });
    }
  });

  await page.addInitScript(
    ({ binding, emit }) => {
      const send = window[binding];
      const listeners = new Map();
      const toBase64 = (bytes) => {
        let text = "";
        for (const b of bytes) text += String.fromCharCode(b);
        return btoa(text);
      };
      const call = (command, args) => {
        let json = "{}";
        let bytes = null;
        try {
          if (args instanceof ArrayBuffer) bytes = toBase64(new Uint8Array(args));
          else if (ArrayBuffer.isView(args)) bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
          else if (args !== undefined) json = JSON.stringify(args);
        } catch (error) {
          return Promise.reject(String(error && error.message ? error.message : error));
        }
        return send(String(command), json, bytes).then((reply) => {
          const answer = JSON.parse(reply);
          return answer.ok ? answer.value : Promise.reject(answer.error);
        });
      };
      const on = (event, handler) => {
        const name = String(event);
        if (!listeners.has(name)) listeners.set(name, new Set());
        const entry = { handler };
        listeners.get(name).add(entry);
        return Promise.resolve(() => {
          listeners.get(name).delete(entry);
        });
      };
      Object.defineProperty(window, emit, {
        value: (event, payloadJson) => {
          const entries = [...(listeners.get(event) ?? [])];
          for (const { handler } of entries) handler({ payload: JSON.parse(payloadJson) });
          return entries.length;
        },
      });
      window.tovikNative = { call, on };
    },
    { binding: BINDING, emit: EMIT },
  );

  return {
    calls,
    commands: table,
    // Delivers a native event to the page's listeners; resolves to how many listeners got it.
    emit: (event, payload = null) =>
      page.evaluate(([name, fn, json]) => window[fn](name, json), [event, EMIT, JSON.stringify(payload)]),
  };
}
