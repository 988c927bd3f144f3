// What the queue shows: counters, the counts line, which jobs each view lists, and each row's texts and buttons.
import { QUEUE_LIMIT, STATUSES } from "./queue-rules.js";

export const SHOW_START_KEY = "tovik-label-show-start-v1";

// The stored show start; absent or not a number counts as 0.
export function showStartFrom(text) {
  if (text === null || text === undefined) return 0;
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

const atOrAfter = (t, start) => typeof t === "number" && t >= start;

function isVerified(job) {
  return job.source === "whatnot-verified-api" && job.reprint !== true;
}

export function counters(jobs, showStart) {
  const c = { orders: 0, printed: 0, pending: 0, errors: 0 };
  for (const job of jobs) {
    if (!isVerified(job)) continue;
    if (atOrAfter(job.receivedAt, showStart)) c.orders += 1;
    if (job.cupsStatus === "completed" && atOrAfter(job.printedAt, showStart)) c.printed += 1;
    if (job.status === "pending") c.pending += 1;
    if (job.status === "failed" || job.status === "uncertain") c.errors += 1;
  }
  return c;
}

export function countsLine(jobs) {
  const n = Object.fromEntries(STATUSES.map((s) => [s, 0]));
  for (const job of jobs) if (Object.hasOwn(n, job.status)) n[job.status] += 1;
  let line = `${jobs.length} total · ${n.pending} pending · ${n.submitted} submitted · ${n.tested} tested`;
  if (n.failed) line += ` · ${n.failed} failed`;
  if (n.uncertain) line += ` · ${n.uncertain} check printer`;
  if (n.printing) line += ` · ${n.printing} submitting`;
  return `${line} · ${Math.max(0, QUEUE_LIMIT - jobs.length)} spaces left`;
}

export function isOutstanding(job) {
  const s = job.status;
  return s === "pending" || s === "failed" || s === "uncertain" || s === "printing" || (s === "submitted" && job.cupsStatus !== "completed");
}

export function isCurrent(job, showStart) {
  const t = typeof job.receivedAt === "number" ? job.receivedAt : typeof job.createdAt === "number" ? job.createdAt : 0;
  return t >= showStart;
}

// The jobs of one view, in the order given (sorted by the caller).
export function shownJobs(jobs, showStart, history) {
  return jobs.filter((job) => (isCurrent(job, showStart) || isOutstanding(job)) !== history);
}

export const EMPTY_TEXT = { history: "No older completed orders.", queue: "No orders for this show." };
export const toggleText = (history) => (history ? "Back to Print Queue" : "View Order History");

const STATE_TEXT = {
  tested: "Tested (simulation)",
  pending: "Pending",
  printing: "Submitting…",
  submitted: "Submitted to printer",
  failed: "Print failed",
  uncertain: "Check printer — outcome unknown",
};
const PRINTER_TEXT = {
  queued: "Queued in print system",
  printing: "Printing",
  offline: "Printer offline — job retained",
  completed: "Completed",
  unknown: "Printer status unknown",
};

export function stateText(job) {
  if (job.cupsJobId !== undefined && job.cupsJobId !== null && job.cupsJobId !== "") {
    return Object.hasOwn(PRINTER_TEXT, job.cupsStatus) ? PRINTER_TEXT[job.cupsStatus] : "Submitted to printer";
  }
  return Object.hasOwn(STATE_TEXT, job.status) ? STATE_TEXT[job.status] : String(job.status);
}

export function rowButtons(job) {
  const buttons = ["Preview"];
  if (job.status !== "printing" && job.status !== "submitted" && job.status !== "uncertain") buttons.push("Print label");
  if (job.status === "pending") buttons.push("Mark tested");
  else if (job.status === "failed" || job.status === "tested") buttons.push("Retry");
  buttons.push("Reprint");
  return buttons;
}

const text = (v) => (v === undefined || v === null ? "" : String(v));

// The texts of one row; `saleTime` is the label's sale time text of the job.
export function rowModel(job, saleTime) {
  const order = typeof job.originalOrderId === "string" && job.originalOrderId !== "" ? job.originalOrderId : text(job.id);
  return {
    buyer: text(job.buyer),
    item: text(job.item),
    order: `Order ${order}${job.reprint === true ? " · Reprint" : ""} · ${saleTime}`,
    state: stateText(job),
    buttons: rowButtons(job),
  };
}
