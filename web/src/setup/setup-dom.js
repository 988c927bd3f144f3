// Printers, pairing state, pairing key and the order-source line.
import {
  BRIDGE_UNAVAILABLE,
  CHECKING_STATUS,
  DEFAULT_PRINTER,
  DETECTING_OPTION,
  PRINTER_PREFERENCE_KEY,
  UNAVAILABLE_OPTION,
  choosePrinter,
  detectedStatus,
  errorText,
  failedStatus,
  printerOptions,
} from "./printers.js";
import {
  HIDE_KEY,
  KEEP_ORDERS_OPEN,
  KEY_FAILED,
  KEY_SHOWN,
  ORDER_SOURCE,
  ORDER_SOURCE_COLOUR,
  PAIRED_COLOUR,
  PAIRED_TEXT,
  PAIRING_UNAVAILABLE,
  SHOW_KEY,
  usableKey,
} from "./pairing.js";
import { initPrintFit } from "./print-fit-dom.js";

const PAIRING_INTERVAL_MS = 1500;
const CONNECTION_FIRST_MS = 1000;
const CONNECTION_INTERVAL_MS = 5000;

const byId = (id) => document.getElementById(id);

// The shell's command call, looked up at each use; null when the page runs without it.
function nativeCall() {
  const native = window.tovikNative;
  return native && typeof native.call === "function" ? native.call.bind(native) : null;
}

function readPreference() {
  try {
    return localStorage.getItem(PRINTER_PREFERENCE_KEY);
  } catch {
    return null;
  }
}

function setOnlyOption(list, text) {
  list.replaceChildren(new Option(text, ""));
}

export async function refreshPrinters() {
  const list = byId("printer-select");
  const status = byId("printer-status");
  if (!list) return;
  setOnlyOption(list, DETECTING_OPTION);
  list.disabled = true;
  if (status) status.textContent = CHECKING_STATUS;
  try {
    const call = nativeCall();
    if (!call) throw new Error(BRIDGE_UNAVAILABLE);
    const options = printerOptions(await call("list_printers"));
    list.replaceChildren(...options.map((o) => new Option(o.text, o.value)));
    const chosen = choosePrinter(
      options.map((o) => o.value),
      readPreference() ?? DEFAULT_PRINTER,
    );
    list.value = chosen;
    list.disabled = false;
    if (status) status.textContent = detectedStatus(list.options.length);
  } catch (error) {
    setOnlyOption(list, UNAVAILABLE_OPTION);
    list.disabled = true;
    if (status) status.textContent = failedStatus(errorText(error));
  }
}

// The printer to print on: the enabled list's value, or "" when the printer is not ready.
export function selectedPrinter() {
  const list = byId("printer-select");
  return list && !list.disabled && list.value ? list.value : "";
}

let pairingTimer = null;
let paired = false;

export async function refreshChromePairingStatus() {
  if (paired) return;
  const line = byId("chrome-pairing-status");
  try {
    const call = nativeCall();
    if (!call) throw new Error(BRIDGE_UNAVAILABLE);
    const verified = await call("chrome_pairing_verified");
    if (paired || verified !== true) return;
    paired = true;
    if (pairingTimer !== null) clearInterval(pairingTimer);
    pairingTimer = null;
    if (line) {
      line.textContent = PAIRED_TEXT;
      line.style.color = PAIRED_COLOUR;
    }
  } catch {
    if (!paired && line) line.textContent = PAIRING_UNAVAILABLE;
  }
}

// Where orders come from; no native call, and no claim of a connection to the marketplace.
export async function refreshWhatnotConnection() {
  const line = byId("whatnot-connection-status");
  if (line) {
    line.textContent = ORDER_SOURCE;
    line.style.color = ORDER_SOURCE_COLOUR;
  }
  const last = byId("whatnot-last-success");
  if (last) last.textContent = KEEP_ORDERS_OPEN;
  const monitor = byId("whatnot-monitor-status");
  if (monitor) monitor.hidden = true;
}

// Shows the key, read anew every time, or hides and forgets it.
export async function toggleDesktopPairingKey() {
  const button = byId("show-desktop-pairing");
  const field = byId("desktop-pairing-key");
  const status = byId("desktop-pairing-status");
  if (!button || !field) return;
  if (!field.hidden) {
    field.value = "";
    field.hidden = true;
    button.textContent = SHOW_KEY;
    if (status) status.textContent = "";
    return;
  }
  button.disabled = true;
  try {
    const call = nativeCall();
    if (!call) throw new Error(BRIDGE_UNAVAILABLE);
    const key = await call("get_pairing_key");
    if (!usableKey(key)) throw new Error("no pairing key");
    field.value = key;
    field.hidden = false;
    button.textContent = HIDE_KEY;
    field.select();
    if (status) status.textContent = KEY_SHOWN;
  } catch {
    field.value = "";
    field.hidden = true;
    if (status) status.textContent = KEY_FAILED;
  } finally {
    button.disabled = false;
  }
}

function storePreference() {
  const list = byId("printer-select");
  if (!list || list.disabled || !list.value) return;
  try {
    localStorage.setItem(PRINTER_PREFERENCE_KEY, list.value);
  } catch {
    // not remembered; the choice still holds for this page
  }
}

export function startSetup() {
  initPrintFit();
  byId("printer-select")?.addEventListener("change", storePreference);
  byId("refresh-printers")?.addEventListener("click", () => {
    refreshPrinters();
  });
  byId("show-desktop-pairing")?.addEventListener("click", () => {
    toggleDesktopPairingKey();
  });

  pairingTimer = setInterval(refreshChromePairingStatus, PAIRING_INTERVAL_MS);
  refreshChromePairingStatus();
  setTimeout(() => {
    refreshWhatnotConnection();
    setInterval(refreshWhatnotConnection, CONNECTION_INTERVAL_MS);
  }, CONNECTION_FIRST_MS);
  refreshPrinters();
}
