// The Getting Started panel. Its script runs before the printer panel is parsed, so the printer list
// and its Refresh button are looked up at each use and reached through events on the document.
import { finishedKey, gettingStartedState, sellerIdFrom, testPrintKey } from "./seller.js";

const REFRESH_SETTLE_MS = 1000;
const byId = (id) => document.getElementById(id);

// null: automatic; true or false: opened or closed by the user. Never stored.
let visibilityOverride = null;

function readMark(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeMark(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // not remembered; see update
  }
}

export function sellerId() {
  return sellerIdFrom(byId("tovik-user")?.textContent ?? "", byId("tovik-email")?.value ?? "");
}

export function signedIn() {
  const block = byId("tovik-signedin");
  const form = byId("tovik-login");
  return Boolean(block && !block.hidden && form && form.hidden);
}

export function selectedPrinterReady() {
  const list = byId("printer-select");
  return Boolean(list && !list.disabled && list.value !== "");
}

export function testPrintComplete() {
  return readMark(testPrintKey(sellerId())) === "submitted";
}

export function completed() {
  return readMark(finishedKey(sellerId())) === "complete";
}

export function update() {
  const panel = byId("getting-started");
  const finish = byId("finish-setup");
  const toggle = byId("setup-toggle");
  const state = gettingStartedState({
    signedIn: signedIn(),
    printerReady: selectedPrinterReady(),
    testPrinted: testPrintComplete(),
    finished: completed(),
    visibilityOverride,
  });
  if (finish) finish.disabled = !state.finishEnabled;
  if (panel) panel.hidden = !state.shown;
  toggle?.setAttribute("aria-expanded", state.shown ? "true" : "false");
}

export function initGettingStarted() {
  const observer = new MutationObserver(() => update());
  for (const id of ["tovik-login", "tovik-signedin"]) {
    const el = byId(id);
    if (el) observer.observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
  }

  document.addEventListener("change", (event) => {
    if (event.target instanceof Element && event.target.id === "printer-select") update();
  });
  document.addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest("#refresh-printers")) {
      setTimeout(update, REFRESH_SETTLE_MS);
    }
  });

  window.addEventListener("tovik-label-test-print-submitted", () => {
    if (!signedIn()) return;
    writeMark(testPrintKey(sellerId()), "submitted");
    update();
  });

  byId("setup-toggle")?.addEventListener("click", () => {
    visibilityOverride = Boolean(byId("getting-started")?.hidden);
    update();
  });
  byId("finish-setup")?.addEventListener("click", (event) => {
    if (event.currentTarget.disabled) return;
    writeMark(finishedKey(sellerId()), "complete");
    visibilityOverride = false;
    update();
  });

  update();
}
