// Order intake: the two inbox drains, the pasted import and the historical review. An inbox order is
// acknowledged only after the save that holds it succeeded.
import { render } from "../label/label-dom.js";
import { state } from "../main-state.js";
import * as printing from "../printing/printing-dom.js";
import {
  appendQueueStatus, findJob, isQueueReady, persistQueue, queueHealthy, renderQueue, setQueueStatus, storeItem,
} from "../queue/queue-dom.js";
import { REVIEW_KEY, planReviewAdd, reviewPreview, reviewRows } from "./historical-review.js";
import { parseImport, reviewJob, walkDrain } from "./order-jobs.js";
import { errorText } from "../queue/queue-rules.js";

const byId = (id) => document.getElementById(id);
const ADD_LABEL = "Add selected NEW orders to manual queue (no auto-print)";

let started = false;
let simPollBusy = false;
let realPollBusy = false;
let realDrainRequested = false;

function nativeCall() {
  const native = window.tovikNative;
  return native && typeof native.call === "function" ? native : null;
}

function redrawLabel() {
  try {
    render();
  } catch (error) {
    console.error("Label preview failed:", error);
  }
}

function queuePrintBusy() {
  try {
    return typeof printing.queuePrintBusy === "function" && printing.queuePrintBusy() === true;
  } catch {
    return false;
  }
}

// The Auto Print switch as the printing flows hold it (the box flips before its confirmation is answered).
function realAutoPrintOn() {
  try {
    if (typeof printing.realAutoPrintOn === "function") return printing.realAutoPrintOn() === true;
  } catch {
    return false;
  }
  return byId("real-auto-print")?.checked === true;
}

const simAutoPrintOn = () => byId("auto-print")?.checked === true;

// Marks for measuring the road of a real order; nothing reads them in the page.
function mark(name) {
  try {
    performance.mark(name);
  } catch {
    // timing marks are optional
  }
}

// New jobs show as pending at once, before the save that holds them (a save blocks the window for its
// duration); their orders are acknowledged only once it succeeded.
function showPending(name) {
  renderQueue();
  if (name) mark(name);
}

// One simulated drain; never rejects.
export async function pollSimulatedBridge() {
  if (!isQueueReady() || !queueHealthy() || simPollBusy) return;
  simPollBusy = true;
  try {
    const native = nativeCall();
    if (!native) return;
    const autoAtStart = simAutoPrintOn();
    const orders = await native.call("drain_simulated_orders");
    if (!Array.isArray(orders) || orders.length === 0) return;
    const { ackIds, newJobs, full } = walkDrain("simulated", orders, state.sales, Date.now());
    for (const job of newJobs) state.sales.unshift(job);
    if (full) setQueueStatus("QUEUE FULL: Pending test orders remain safely in the desktop inbox. Clear space before continuing.");
    if (ackIds.length === 0) return;
    if (newJobs.length > 0) showPending();
    if (!(await persistQueue())) return;
    await native.call("acknowledge_simulated_orders", { ids: ackIds });
    renderQueue();
    redrawLabel();
    if (newJobs.length === 0) return;
    setQueueStatus(`Received ${newJobs.length} new Chrome test order(s).`);
    if (!autoAtStart) return;
    for (const job of newJobs) {
      if (!simAutoPrintOn()) break;
      if (queuePrintBusy()) {
        setQueueStatus("Printer busy. Remaining Chrome test orders are pending for manual printing.");
        break;
      }
      const live = findJob(job.id);
      if (!live || live.status !== "pending") continue;
      if ((await printing.printQueuedJob(live)) !== true) {
        const box = byId("auto-print");
        if (box) box.checked = false;
        appendQueueStatus(" Simulation auto-print paused.");
        break;
      }
    }
  } catch (error) {
    setQueueStatus(`Delivery pending: ${errorText(error)}. Desktop inbox will retry; no auto-print.`);
  } finally {
    simPollBusy = false;
  }
}

export function requestRealBridgeDrain() {
  realDrainRequested = true;
  pollRealBridge();
}

// One real drain at a time; requests made meanwhile give one more run right after it. Never rejects.
export async function pollRealBridge() {
  if (!isQueueReady() || !queueHealthy() || realPollBusy) return;
  realPollBusy = true;
  realDrainRequested = false;
  try {
    const native = nativeCall();
    if (!native) return;
    const orders = await native.call("drain_real_orders");
    if (!Array.isArray(orders) || orders.length === 0) return;
    mark("tovik-real-drained");
    const { ackIds, newJobs, full } = walkDrain("real", orders, state.sales, Date.now());
    for (const job of newJobs) state.sales.unshift(job);
    if (full) setQueueStatus("REAL ORDER INBOX WAITING: Queue full; nothing discarded.");
    if (ackIds.length === 0) return;
    if (newJobs.length > 0) showPending("tovik-real-shown");
    if (!(await persistQueue())) return;
    mark("tovik-real-saved");
    await native.call("acknowledge_real_orders", { ids: ackIds });
    mark("tovik-real-acknowledged");
    renderQueue();
    const auto = realAutoPrintOn();
    if (newJobs.length === 0 || !auto) redrawLabel();
    if (newJobs.length > 0) {
      setQueueStatus(`Received ${newJobs.length} NEW verified Whatnot order(s). ${auto ? "Auto Print is on." : "Manual printing."}`);
      if (auto) printing.enqueueVerifiedAutoPrint(newJobs);
    }
  } catch (error) {
    setQueueStatus(`Real order delivery waiting: ${errorText(error)}`);
  } finally {
    realPollBusy = false;
    if (realDrainRequested) setTimeout(pollRealBridge, 0);
  }
}

// Called by the queue client once the queue is ready.
export async function startOrderIntake() {
  if (started) return;
  started = true;
  pollSimulatedBridge();
  setInterval(pollSimulatedBridge, 1000);
  const native = window.tovikNative;
  if (native && typeof native.on === "function") {
    try {
      await native.on("tovik-label-real-orders-ready", () => requestRealBridgeDrain());
    } catch (error) {
      console.warn("Immediate order notifications unavailable; polling remains active.", error);
    }
  }
  requestRealBridgeDrain();
  setInterval(requestRealBridgeDrain, 1500);
}

async function importOrders() {
  const box = byId("import-test-json");
  if (!box) return;
  let jobs;
  try {
    jobs = parseImport(box.value, state.sales, Date.now());
  } catch (error) {
    setQueueStatus(`Import failed: ${errorText(error)}`);
    return;
  }
  for (const job of jobs) state.sales.unshift(job);
  if (!(await persistQueue())) {
    const added = new Set(jobs);
    state.sales = state.sales.filter((job) => !added.has(job));
    renderQueue();
    redrawLabel();
    setQueueStatus("Import not saved. Existing queue preserved. Check available storage.");
    return;
  }
  renderQueue();
  redrawLabel();
  setQueueStatus(`Imported ${jobs.length} simulated order(s). No automatic printing. Duplicates skipped.`);
  box.value = "";
}

function setReviewStatus(text) {
  const line = byId("historical-status");
  if (line) line.textContent = text;
}

function reviewRowElement(row) {
  const el = document.createElement("div");
  el.className = "queue-item";
  const text = document.createElement("div");
  const title = document.createElement("strong");
  title.textContent = row.title;
  const detail = document.createElement("small");
  detail.textContent = row.detail;
  text.append(title, detail);
  const actions = document.createElement("div");
  actions.className = "queue-actions";
  const preview = document.createElement("button");
  preview.type = "button";
  preview.className = "secondary";
  preview.textContent = "Preview label";
  preview.addEventListener("click", () => {
    state.historicalPreview = reviewPreview(row.entry);
    redrawLabel();
    setReviewStatus(`Previewing historical order ${row.entry.orderId} above. Read-only: nothing queued or printed.`);
    byId("preview-area")?.scrollIntoView({ behavior: "smooth", block: "center" });
  });
  actions.append(preview);
  if (row.selectable) {
    const label = document.createElement("label");
    label.className = "check";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "historical-select";
    label.append(box, document.createTextNode(" Select NEW order"));
    actions.append(label);
    el.reviewEntry = row.entry;
  }
  el.append(text, actions);
  return el;
}

function checkedEntries(results) {
  const entries = [];
  for (const el of results.children) {
    if (el.reviewEntry && el.querySelector("input.historical-select")?.checked) entries.push(el.reviewEntry);
  }
  return entries;
}

async function addReviewed(button, results) {
  const plan = planReviewAdd(checkedEntries(results), state.sales);
  if (plan.error) {
    setReviewStatus(plan.error);
    return;
  }
  const n = plan.kept.length;
  if (button.dataset.confirmed !== "yes") {
    button.dataset.confirmed = "yes";
    button.textContent = `Confirm adding ${n} selected order(s) — no auto-print`;
    setReviewStatus(`Click the confirmation button again to add ${n} selected order(s). Nothing prints automatically.`);
    return;
  }
  const jobs = plan.kept.map((entry) => reviewJob(entry, Date.now()));
  state.sales.unshift(...jobs);
  if (!(await persistQueue())) {
    const added = new Set(jobs);
    state.sales = state.sales.filter((job) => !added.has(job));
    setReviewStatus("Native queue storage failed; nothing confirmed.");
    return;
  }
  renderQueue();
  redrawLabel();
  button.dataset.confirmed = "no";
  button.textContent = ADD_LABEL;
  setReviewStatus(
    `SUCCESS: Added ${n} real order(s) to manual queue. NO automatic printing. Scroll below all reviewed orders to find the print queue.`,
  );
  setQueueStatus(`NEW REAL ORDER QUEUED: ${jobs.map((job) => `${job.buyer} #${job.id}`).join(", ")}. Manual printing only.`);
}

// Lists a review export; throws with the review's text when it is invalid.
export function reviewHistorical(payload, { persist = true } = {}) {
  const results = byId("historical-results");
  results.replaceChildren();
  const rows = reviewRows(payload);
  const selectable = rows.filter((row) => row.selectable).length;
  if (selectable > 0) {
    const add = document.createElement("button");
    add.type = "button";
    add.className = "secondary";
    add.textContent = ADD_LABEL;
    add.addEventListener("click", () => addReviewed(add, results).catch((error) => setReviewStatus(errorText(error))));
    results.append(add);
  }
  for (const row of rows) results.append(reviewRowElement(row));
  if (persist && !storeItem(REVIEW_KEY, JSON.stringify(payload))) {
    setReviewStatus("Orders displayed, but could not be saved locally.");
    return;
  }
  setReviewStatus(
    `Showing ${rows.length} reviewed order(s). ${selectable} marked NEW and eligible for manual selection. Nothing queued or printed.` +
      (persist ? " Saved on this computer." : " Restored from this computer."),
  );
}

function restoreStoredReview() {
  let text = null;
  try {
    text = window.localStorage.getItem(REVIEW_KEY);
  } catch {
    text = null;
  }
  if (text === null) return;
  try {
    reviewHistorical(JSON.parse(text), { persist: false });
  } catch (error) {
    setReviewStatus(`Could not restore saved historical orders: ${errorText(error)}`);
  }
}

let controlsReady = false;

// The import and review controls; the stored review is shown again at once.
export function initIntakeControls() {
  if (controlsReady) return;
  controlsReady = true;
  byId("import-test-orders")?.addEventListener("click", () => {
    importOrders().catch((error) => setQueueStatus(`Import failed: ${errorText(error)}`));
  });
  byId("review-historical")?.addEventListener("click", () => {
    try {
      reviewHistorical(JSON.parse(byId("historical-json")?.value ?? ""));
    } catch (error) {
      setReviewStatus(`Review failed: ${errorText(error)}`);
    }
  });
  if (byId("historical-results")) restoreStoredReview();
}
