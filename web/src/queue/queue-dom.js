// The queue client: loads the saved queue once, saves every change one save at a time, stops all changes
// after the first failed save, and draws the queue with its row actions.
import { startOrderIntake, initIntakeControls } from "../intake/intake-dom.js";
import { render, saleTimeText } from "../label/label-dom.js";
import { state } from "../main-state.js";
import * as printing from "../printing/printing-dom.js";
import { makeReprint, makeSimulatedSale, planRestore } from "./queue-actions.js";
import { LEGACY_QUEUE_KEY, migrateLegacy, repairPrinting } from "./migration.js";
import { QUEUE_LIMIT, copyJobs, errorText, sortJobs } from "./queue-rules.js";
import { EMPTY_TEXT, SHOW_START_KEY, counters, countsLine, rowModel, showStartFrom, shownJobs, toggleText } from "./queue-view.js";
import { createSaveChain } from "./save-chain.js";

const REAL_AUTO_PRINT_KEY = "tovik-label-real-auto-print-v1";
const BUSY_TEXT = "Queue is not ready or printer is busy.";

const byId = (id) => document.getElementById(id);

let queueReady = false;
let healthy = false;

export function nativeInvoke(command, args) {
  const native = window.tovikNative;
  if (!native || typeof native.call !== "function") throw new Error("Native queue bridge unavailable");
  return args === undefined ? native.call(command) : native.call(command, args);
}

const chain = createSaveChain({
  save: (jobs, expectedRevision) => nativeInvoke("native_queue_save", { jobs, expectedRevision }),
  isHealthy: () => healthy,
  onFailure: (error) => queueFailure(error),
});

export function isQueueReady() {
  return queueReady;
}

export function queueHealthy() {
  return queueReady && healthy;
}

export function sortQueue() {
  sortJobs(state.sales);
}

export function findJob(id) {
  return state.sales.find((job) => job.id === id);
}

function queuePrintBusy() {
  try {
    return typeof printing.queuePrintBusy === "function" && printing.queuePrintBusy() === true;
  } catch {
    return false;
  }
}

// The status line shared by queue, intake and printing.
export function setQueueStatus(text) {
  const line = byId("queue-status");
  if (line) line.textContent = text;
}

export function appendQueueStatus(text) {
  const line = byId("queue-status");
  if (line) line.textContent += text;
}

// Local storage may refuse; a refused write leaves everything as it was.
export function storeItem(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (error) {
    console.warn(`Could not store ${key}:`, error);
    return false;
  }
}

function readItem(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function redrawLabel() {
  try {
    render();
  } catch (error) {
    console.error("Label preview failed:", error);
  }
}

function switchOff(id) {
  const box = byId(id);
  if (!box || !box.checked) return;
  box.checked = false;
  box.dispatchEvent(new Event("change", { bubbles: true }));
}

export function queueFailure(error) {
  healthy = false;
  try {
    switchOff("real-auto-print");
    switchOff("auto-print");
  } catch (e) {
    console.error("Could not turn Auto Print off:", e);
  }
  storeItem(REAL_AUTO_PRINT_KEY, "false");
  setQueueStatus(`QUEUE SAVE FAILED — printing and inbox acknowledgements blocked: ${errorText(error)}`);
}

// Saves the queue as it is now; resolves true when the store took it. Never rejects.
export function persistQueue() {
  if (!queueReady || !healthy) return Promise.resolve(false);
  let snapshot;
  try {
    sortJobs(state.sales);
    snapshot = copyJobs(state.sales);
  } catch (error) {
    queueFailure(error);
    return Promise.resolve(false);
  }
  return chain.enqueue(snapshot);
}

function setDiagnostic(text) {
  const line = byId("queue-diagnostic");
  if (line) line.textContent = text;
}

let initialised = false;

// Never rejects: any failure on the way is the failed state, and nothing else starts.
export async function initNativeQueue() {
  if (initialised) return;
  initialised = true;
  try {
    initIntakeControls();
  } catch (error) {
    console.error("Order intake controls failed:", error);
  }
  initControls();
  renderQueue();
  try {
    const snapshot = await nativeInvoke("native_queue_load");
    if (!snapshot || typeof snapshot !== "object" || !Array.isArray(snapshot.jobs)) throw new Error("Native queue load returned no queue");
    chain.revision = snapshot.revision;
    if (snapshot.exists === true) {
      state.sales = snapshot.jobs;
    } else {
      const legacy = window.localStorage.getItem(LEGACY_QUEUE_KEY);
      state.sales = migrateLegacy(legacy);
      chain.revision = await nativeInvoke("native_queue_save", { jobs: state.sales, expectedRevision: 0 });
    }
    const repaired = repairPrinting(state.sales);
    if (repaired) {
      state.sales = repaired;
      chain.revision = await nativeInvoke("native_queue_save", { jobs: repaired, expectedRevision: chain.revision });
    }
  } catch (error) {
    queueFailure(error);
    setDiagnostic(`Native queue startup failed. Printing disabled. ${errorText(error)}`);
    return;
  }
  queueReady = true;
  healthy = true;
  try {
    renderQueue();
  } catch (error) {
    console.error("Queue drawing failed:", error);
  }
  redrawLabel();
  setQueueStatus(`Native queue ready: ${state.sales.length} saved order(s).`);
  window.tovikNativeQueue = Object.freeze({
    snapshot: () => ({ ready: queueReady, healthy, count: state.sales.length, revision: chain.revision }),
    restore: restoreBackup,
  });
  try {
    await startOrderIntake();
  } catch (error) {
    console.error("Order intake failed to start:", error);
  }
}

async function restoreBackup(backup) {
  if (!queueReady || !healthy) throw new Error("Native queue unavailable");
  const kept = planRestore(backup, state.sales);
  if (kept.length === 0) return 0;
  if (!window.confirm(`Restore ${kept.length} orders to native storage? Nothing prints automatically.`)) return 0;
  state.sales.push(...kept);
  if (!(await persistQueue())) throw new Error("Native restore failed; do not reload");
  renderQueue();
  redrawLabel();
  return kept.length;
}

// Rows are kept by job id and rebuilt only when what they show changed.
const rowCache = new Map();

function rowElement(job, model) {
  const row = document.createElement("div");
  row.className = "queue-item";
  row.dataset.id = job.id;
  const text = document.createElement("div");
  const buyer = document.createElement("strong");
  buyer.textContent = model.buyer;
  const item = document.createElement("small");
  item.textContent = model.item;
  const order = document.createElement("small");
  order.textContent = model.order;
  const status = document.createElement("span");
  status.className = "status";
  status.textContent = model.state;
  text.append(buyer, item, order, status);
  const actions = document.createElement("div");
  actions.className = "queue-actions";
  const id = job.id;
  for (const name of model.buttons) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "secondary";
    button.textContent = name;
    button.addEventListener("click", () => rowAction(name, id));
    actions.append(button);
  }
  row.append(text, actions);
  return row;
}

function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

export function renderQueue() {
  const showStart = showStartFrom(readItem(SHOW_START_KEY));
  const jobs = state.sales;
  const c = counters(jobs, showStart);
  setText("live-orders-count", String(c.orders));
  setText("live-printed-count", String(c.printed));
  setText("live-pending-count", String(c.pending));
  setText("live-errors-count", String(c.errors));
  sortJobs(jobs);
  setText("queue-counts", countsLine(jobs));
  const toggle = byId("toggle-order-history");
  const history = toggle?.dataset.showHistory === "yes";
  if (toggle) toggle.textContent = toggleText(history);
  const list = byId("sales");
  if (!list) return;
  const shown = shownJobs(jobs, showStart, history);
  if (shown.length === 0) {
    const empty = document.createElement("p");
    empty.className = "muted";
    empty.textContent = history ? EMPTY_TEXT.history : EMPTY_TEXT.queue;
    list.replaceChildren(empty);
    rowCache.clear();
    return;
  }
  const seen = new Set();
  const rows = [];
  for (const job of shown) {
    const id = String(job.id);
    // A row shows nothing but its job: an unchanged job keeps its row, and its sale time is not formatted again.
    const key = JSON.stringify(job);
    let cached = seen.has(id) ? undefined : rowCache.get(id);
    if (!cached || cached.key !== key) {
      cached = { key, el: rowElement(job, rowModel(job, saleTimeText(job))) };
      rowCache.set(id, cached);
    }
    seen.add(id);
    rows.push(cached.el);
  }
  for (const id of rowCache.keys()) if (!seen.has(id)) rowCache.delete(id);
  // Drop the rows that left (or were redrawn) first: a stale row left in place would push every row
  // after it out of place, and re-inserting them restyles the whole list.
  const keep = new Set(rows);
  for (let child = list.firstChild; child; ) {
    const next = child.nextSibling;
    if (!keep.has(child)) child.remove();
    child = next;
  }
  // Move only what is out of place; rows that stay where they are are not touched.
  let at = list.firstChild;
  for (const el of rows) {
    if (at === el) {
      at = at.nextSibling;
    } else {
      list.insertBefore(el, at);
    }
  }
}

function previewInLabel(job) {
  state.historicalPreview = job;
  redrawLabel();
  byId("preview-area")?.scrollIntoView({ behavior: "smooth", block: "center" });
}

function actionAllowed() {
  if (queueReady && healthy && !queuePrintBusy()) return true;
  setQueueStatus(BUSY_TEXT);
  return false;
}

async function setStatusAndSave(job, status) {
  job.status = status;
  if (await persistQueue()) renderQueue();
}

async function rowAction(name, id) {
  const job = findJob(id);
  if (!job) return;
  if (name === "Preview") {
    previewInLabel(job);
    return;
  }
  if (!actionAllowed()) return;
  try {
    if (name === "Print label") await printLabel(job);
    else if (name === "Mark tested") await setStatusAndSave(job, "tested");
    else if (name === "Retry") await setStatusAndSave(job, "pending");
    else if (name === "Reprint") await reprint(job);
  } catch (error) {
    queueFailure(error);
  }
}

async function printLabel(job) {
  const before = byId("queue-status")?.textContent;
  const printed = await printing.printQueuedJob(job);
  // Until the printing flows answer for themselves, a print that did not happen says why.
  if (printed !== true && byId("queue-status")?.textContent === before) setQueueStatus("Select an installed printer first.");
}

async function reprint(job) {
  if (state.sales.length >= QUEUE_LIMIT) {
    setQueueStatus(`Queue is full (${QUEUE_LIMIT} jobs). No reprint created; existing orders were preserved.`);
    return;
  }
  const copy = makeReprint(job, { now: Date.now(), ids: new Set(state.sales.map((j) => j.id)) });
  state.sales.unshift(copy);
  if (!(await persistQueue())) return;
  renderQueue();
  redrawLabel();
  setQueueStatus(`Reprint copy queued for order ${copy.originalOrderId}. Nothing printed automatically.`);
}

async function simulateSale() {
  if (!queueReady || !healthy || queuePrintBusy()) return;
  if (state.sales.length >= QUEUE_LIMIT) {
    setQueueStatus(`Queue full (${QUEUE_LIMIT}). No simulated order created; existing jobs preserved.`);
    return;
  }
  const job = makeSimulatedSale({ now: Date.now(), ids: new Set(state.sales.map((j) => j.id)) });
  state.sales.unshift(job);
  if (!(await persistQueue())) return;
  renderQueue();
  redrawLabel();
  setQueueStatus("Simulated win queued.");
  if (byId("auto-print")?.checked) {
    Promise.resolve()
      .then(() => printing.printQueuedJob(job))
      .catch((error) => queueFailure(error));
  }
}

async function clearTested() {
  if (!queueReady || !healthy || queuePrintBusy()) return;
  const n = state.sales.filter((job) => job.status === "tested").length;
  if (n === 0) {
    setQueueStatus("No tested jobs to clear. Nothing changed.");
    return;
  }
  if (!window.confirm(`Remove ${n} tested simulation job(s)? Pending and submitted jobs will remain.`)) return;
  state.sales = state.sales.filter((job) => job.status !== "tested");
  if (!(await persistQueue())) return;
  renderQueue();
  setQueueStatus(`Cleared ${n} tested job(s). Pending and submitted jobs were kept.`);
}

function newShow(button) {
  if (button.dataset.confirmed !== "yes") {
    button.dataset.confirmed = "yes";
    button.textContent = "Confirm New Show";
    return;
  }
  if (!storeItem(SHOW_START_KEY, String(Date.now()))) setQueueStatus("New Show could not be saved on this computer.");
  button.dataset.confirmed = "no";
  button.textContent = "New Show";
  renderQueue();
}

function toggleHistory(button) {
  button.dataset.showHistory = button.dataset.showHistory === "yes" ? "no" : "yes";
  renderQueue();
}

function onClick(id, handler) {
  const el = byId(id);
  if (el) el.addEventListener("click", () => handler(el));
}

function initControls() {
  onClick("new-show", newShow);
  onClick("toggle-order-history", toggleHistory);
  onClick("simulate", () => simulateSale().catch((error) => queueFailure(error)));
  onClick("clear-completed", () => clearTested().catch((error) => queueFailure(error)));
}
