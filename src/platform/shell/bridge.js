// The page's window onto the native side: window.tovikNative and the link opener.
// Injected at document start into the top frame of tovik://app pages only. The per-run key
// lives in this closure and nowhere else.
(() => {
  "use strict";
  const KEY = __TOVIK_PAGE_KEY__;
  const APP = __TOVIK_APP_INFO__;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovik;
  if (!channel) return;
  // The page channel (a private socket to the app, set up in the web process) when there is one:
  // taken here, before any page script runs, and hidden. Without it, once it has closed, and for
  // what it held when it could not open, messages go through the message handler.
  const pageChannel = typeof window.__tovikChannel === "function" ? window.__tovikChannel : null;
  delete window.__tovikChannel;
  const post = (message) => {
    if (pageChannel) {
      let settle;
      const reply = new Promise((resolve, reject) => {
        settle = { resolve, reject };
      });
      const viaHandler = () => {
        channel.postMessage(message).then(settle.resolve, settle.reject);
      };
      if (pageChannel(message, settle.resolve, viaHandler)) return reply;
    }
    return channel.postMessage(message);
  };

  // JSON.stringify writes lone surrogates as \udXXX escapes, which no strict reader takes;
  // such strings (a cut emoji) travel with U+FFFD in place of the lone half.
  const LONE_SURROGATE = /(?<!\\ud[89ab][0-9a-f]{2})\\ud[c-f][0-9a-f]{2}|\\ud[89ab][0-9a-f]{2}(?!\\ud[c-f][0-9a-f]{2})/i;
  const wellFormed = (_key, value) =>
    typeof value === "string" && typeof value.toWellFormed === "function" ? value.toWellFormed() : value;
  const encode = (args) => {
    let text = JSON.stringify(args);
    if (text === undefined) text = "null";
    // JSON.stringify writes a lone half as a lower-case "\\ud" escape: without one the look-behind
    // scan (about 28 ms over a full queue's text) can find nothing.
    if (text.includes("\\ud") && LONE_SURROGATE.test(text)) text = JSON.stringify(args, wellFormed);
    return text;
  };
  const message = (e) => String(e && typeof e === "object" && "message" in e ? e.message : e);

  async function call(command, args) {
    let request;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        request = [KEY, "call-bytes", String(command), "[" + Array.prototype.join.call(bytes, ",") + "]"];
      } else {
        request = [KEY, "call", String(command), args === undefined ? "{}" : encode(args)];
      }
    } catch (e) {
      throw message(e);
    }
    let reply;
    try {
      reply = await post(request);
    } catch (e) {
      throw message(e);
    }
    let envelope;
    try {
      envelope = JSON.parse(reply);
    } catch (e) {
      throw "The native side gave an unreadable answer";
    }
    if (envelope && envelope.ok === true) return envelope.value;
    throw envelope && typeof envelope.error === "string" ? envelope.error : "The native side gave an unreadable answer";
  }

  const listeners = new Map();
  function on(event, handler) {
    if (typeof handler !== "function") return Promise.reject("The event handler must be a function");
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }
  Object.defineProperty(window, "__tovikNativeEmit", {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry.handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    enumerable: false,
    writable: false,
    configurable: false,
  });

  Object.defineProperty(window, "tovikNative", {
    value: Object.freeze({ call, on, app: Object.freeze(APP) }),
    enumerable: false,
    writable: false,
    configurable: false,
  });

  // Links with a new-window target (or Ctrl/Shift held) to the four schemes open in the
  // system's default handler. Bubbling phase: the page's own handlers run first.
  const OPENED_SCHEMES = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = typeof event.composedPath === "function" ? event.composedPath() : [];
    const link = path.find((el) => el && el.nodeType === 1 && String(el.localName).toLowerCase() === "a");
    if (!link) return;
    const href = typeof link.href === "string" ? link.href : link.getAttribute("href") || "";
    if (!href) return;
    const target = typeof link.target === "string" ? link.target : link.getAttribute("target");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch (e) {
      return;
    }
    if (!OPENED_SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    post([KEY, "open", url.href]).catch(() => {});
  }, false);
})();
