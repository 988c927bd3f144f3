// Printing flows on the page: queue prints, Auto Print with its confirmation, the simulation auto-print
// switch, Print Test Label, Generate PDF, Print Preview, the printer-status refresh and the usage log.
import { dimensions, render } from "../label/label-dom.js";
import { state } from "../main-state.js";
import { persistQueue, queueHealthy, renderQueue } from "../queue/queue-dom.js";
import { generatePdf } from "../raster/generate-pdf-dom.js";
import { selectedPrinter } from "../setup/setup-dom.js";
import { PAUSE_TEXT, createAutoPrintRunner } from "./auto-print.js";
import { createQueuePrinter, createTestPrinter } from "./print-flow.js";
import { errorText } from "./print-result.js";
import { createStatusRefresh } from "./status-refresh.js";
import { readItem, writeItem } from "./storage.js";
import { recordPrintSubmission as recordIn, usageEvents as eventsIn, usageSummaryText } from "./usage-log.js";

export const AUTO_PRINT_KEY = "tovik-label-real-auto-print-v1";
export const TEST_PRINT_EVENT = "tovik-label-test-print-submitted";
const STATUS_FIRST_MS = 1500;
const STATUS_EVERY_MS = 5000;

const byId = (id) => document.getElementById(id);
const storage = () => window.localStorage;
const warn = (...args) => console.warn(...args);

function setLine(id, text) {
  const line = byId(id);
  if (line) line.textContent = text;
}
const setQueueStatus = (text) => setLine("queue-status", text);
const appendQueueStatus = (text) => {
  const line = byId("queue-status");
  if (line) line.textContent += text;
};

function nativeCall() {
  const native = window.tovikNative;
  return native && typeof native.call === "function" ? (command, args) => native.call(command, args) : undefined;
}

async function accessToken() {
  const auth = window.tovikLabelAuth;
  if (!auth || typeof auth.getAccessToken !== "function") return null;
  return auth.getAccessToken();
}

const newRequestId = () => crypto.randomUUID();
const findJob = (id) => state.sales.find((job) => job.id === id);

// ---- usage log ----

export function usageEvents() {
  return eventsIn(storage());
}

export function updateUsageSummary() {
  setLine("usage-summary", usageSummaryText(usageEvents(), new Date()));
}

// A storage error reaches the caller, which reports it without undoing the accepted print.
export function recordPrintSubmission(job, printer, receipt) {
  recordIn(storage(), job, printer, receipt, { uuid: () => crypto.randomUUID(), now: () => Date.now() });
  updateUsageSummary();
}

// ---- queue prints ----

const queuePrinter = createQueuePrinter({
  queueHealthy: () => queueHealthy(),
  findJob,
  persistQueue: () => persistQueue(),
  renderQueue: () => renderQueue(),
  selectedPrinter: () => selectedPrinter(),
  labelSize: () => dimensions(),
  generatePdf: (job, size) => generatePdf(false, 0, job, true, size),
  nativeCall,
  accessToken,
  newRequestId,
  mono: () => performance.now(),
  now: () => Date.now(),
  setStatus: setQueueStatus,
  log: (...args) => console.info(...args),
  recordUsage: recordPrintSubmission,
  onBusy: (busy) => {
    state.queuePrintBusy = busy;
  },
});

// Resolves true when the native side accepted the label; never rejects.
export async function printQueuedJob(job) {
  try {
    return await queuePrinter.printQueuedJob(job);
  } catch (error) {
    console.error("Queue print failed:", error);
    return false;
  }
}

// A queue print is running; row actions, Simulate Sale and Clear tested jobs wait for it.
export function queuePrintBusy() {
  return queuePrinter.isBusy();
}

// ---- Auto Print ----

let autoPrintOn = false;

// On only when approved (or stored on at load) and the switch still shows on; a failed queue save unchecks it.
export function realAutoPrintOn() {
  const toggle = byId("real-auto-print");
  return autoPrintOn && (!toggle || toggle.checked);
}

function storeAutoPrint(on) {
  writeItem(storage(), AUTO_PRINT_KEY, on ? "true" : "false", warn);
}

function pauseAutoPrint() {
  autoPrintOn = false;
  const toggle = byId("real-auto-print");
  if (toggle) toggle.checked = false;
  storeAutoPrint(false);
  appendQueueStatus(PAUSE_TEXT);
}

const runner = createAutoPrintRunner({
  isOn: realAutoPrintOn,
  printQueuedJob,
  findJob,
  pause: pauseAutoPrint,
  redrawPreview: () => render(),
  log: warn,
});

export function enqueueVerifiedAutoPrint(jobs) {
  runner.enqueueVerifiedAutoPrint(jobs);
}

export function processVerifiedAutoPrint() {
  return runner.processVerifiedAutoPrint();
}

let confirmationOpen = null;

// The one-time question before Auto Print: resolves true (Enable Auto Print) or false (Cancel).
export function showAutoPrintConfirmation() {
  if (confirmationOpen) return confirmationOpen;
  const overlay = document.createElement("div");
  overlay.className = "auto-print-overlay";
  overlay.id = "auto-print-confirmation";
  const panel = document.createElement("div");
  panel.className = "auto-print-panel";
  panel.setAttribute("role", "dialog");
  panel.setAttribute("aria-modal", "true");
  const heading = document.createElement("h2");
  heading.id = "auto-print-confirmation-title";
  heading.textContent = "Enable Automatic Printing?";
  panel.setAttribute("aria-labelledby", heading.id);
  const text = document.createElement("p");
  text.textContent =
    "Tovik Label will automatically print NEW verified Whatnot orders to your selected printer. Existing orders will not print. Make sure your printer is online and loaded.";
  const buttons = document.createElement("div");
  buttons.className = "auto-print-buttons";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.id = "auto-print-cancel";
  cancel.textContent = "Cancel";
  const enable = document.createElement("button");
  enable.type = "button";
  enable.id = "auto-print-enable";
  enable.className = "auto-print-enable";
  enable.textContent = "Enable Auto Print";
  buttons.append(cancel, enable);
  panel.append(heading, text, buttons);
  overlay.append(panel);
  confirmationOpen = new Promise((resolve) => {
    const answer = (value) => {
      overlay.remove();
      confirmationOpen = null;
      resolve(value);
    };
    cancel.addEventListener("click", () => answer(false));
    enable.addEventListener("click", () => answer(true));
  });
  document.body.append(overlay);
  cancel.focus();
  return confirmationOpen;
}

async function autoPrintToggled(toggle) {
  if (!toggle.checked) {
    autoPrintOn = false;
    runner.clear();
    storeAutoPrint(false);
    setQueueStatus("Auto Print OFF.");
    return;
  }
  autoPrintOn = false; // still off while the question is open
  const approved = await showAutoPrintConfirmation();
  if (!approved) {
    toggle.checked = false;
    storeAutoPrint(false);
    return;
  }
  runner.clear(); // only orders that arrive from now on
  autoPrintOn = true;
  toggle.checked = true;
  storeAutoPrint(true);
  setQueueStatus("Auto Print ON. New verified orders will print.");
}

// The advanced section's switch for simulated wins: not stored, off at every load.
export function simulationAutoPrintEnabled() {
  return byId("auto-print")?.checked === true;
}

// ---- buttons under the preview ----

const printTestLabel = createTestPrinter({
  selectedPrinter: () => selectedPrinter(),
  labelSize: () => dimensions(),
  generatePdf: (size) => generatePdf(false, 0, null, true, size),
  nativeCall,
  accessToken,
  newRequestId,
  mono: () => performance.now(),
  setStatus: (text) => setLine("pdf-status", text),
  setButtonEnabled: (enabled) => {
    const button = byId("print-test");
    if (button) button.disabled = !enabled;
  },
  submitted: () => window.dispatchEvent(new Event(TEST_PRINT_EVENT)),
});

async function exportLabelPdf() {
  try {
    await generatePdf();
  } catch (error) {
    setLine("pdf-status", `PDF generation failed: ${errorText(error)}`);
  }
}

// ---- printer-status refresh ----

const statusPass = createStatusRefresh({
  ready: () => queueHealthy(),
  jobs: () => state.sales,
  nativeCall,
  persistQueue: () => persistQueue(),
  renderQueue: () => renderQueue(),
  now: () => Date.now(),
  warn,
});

export async function refreshPrintJobStatuses() {
  try {
    return await statusPass();
  } catch (error) {
    warn("Print status refresh failed:", error);
    return "failed";
  }
}

export function initPrinting() {
  const toggle = byId("real-auto-print");
  autoPrintOn = readItem(storage(), AUTO_PRINT_KEY) === "true";
  if (toggle) {
    toggle.checked = autoPrintOn;
    toggle.addEventListener("change", () => void autoPrintToggled(toggle));
  }
  const simulation = byId("auto-print");
  if (simulation) {
    simulation.checked = false;
    simulation.addEventListener("change", () =>
      setQueueStatus(
        simulation.checked
          ? "Simulation auto-print enabled for NEW simulated wins only. Existing jobs will not print."
          : "Simulation auto-print disabled.",
      ),
    );
  }
  byId("print-test")?.addEventListener("click", () => void printTestLabel());
  byId("pdf")?.addEventListener("click", () => void exportLabelPdf());
  byId("print")?.addEventListener("click", () => window.print());
  try {
    updateUsageSummary();
  } catch (error) {
    warn("Usage summary unavailable:", error);
  }
  setTimeout(() => {
    void refreshPrintJobStatuses();
    setInterval(() => void refreshPrintJobStatuses(), STATUS_EVERY_MS);
  }, STATUS_FIRST_MS);
}
