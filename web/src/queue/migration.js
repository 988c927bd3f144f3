// Start-up data of a fresh store: the built-in records, then the legacy page-held queue.
import { QUEUE_LIMIT, isPlainObject, isStatus, storeRuleBreak, wellFormedValue } from "./queue-rules.js";

export const LEGACY_QUEUE_KEY = "qvw-print-queue-v1";

export const RECOVERED_ORDERS = Object.freeze([
  { id: "1793598374172", buyer: "LuckyBidder", item: "1921 Morgan Silver Dollar", status: "pending", createdAt: 1793598374172 },
  {
    id: "REPRINT-1793994941505-m9b1rr", buyer: "TovikLabelTest", item: "TEST ONLY - Do Not Ship", status: "pending",
    createdAt: 1793994941505, simulated: true, originalOrderId: "SIM-0095", reprint: true,
  },
  {
    id: "SIM-0102", buyer: "RestartRecoveryTest", item: "PENDING ORDER - Recovery Test", status: "submitted",
    createdAt: 1793994751270, simulated: true, printRequestId: "a47c09a6-4c2e-4e51-80bc-f2370f34c0a4",
    printedAt: 1793995175598, printer: "Rollo_X1040", cupsJobId: "Rollo_X1040-1919", cupsStatus: "completed",
  },
  {
    id: "SIM-0095", buyer: "TovikLabelTest", item: "TEST ONLY - Do Not Ship", status: "submitted",
    createdAt: 1793994181575, simulated: true, printRequestId: "6b2f3ad4-ecc5-4915-9ef7-f23bed06830b",
    printedAt: 1793994429328, printer: "Rollo_X1040", cupsJobId: "Rollo_X1040-1918", cupsStatus: "completed",
  },
]);

export const INVALID_LEGACY_ORDER = "Invalid legacy order; migration stopped";

// The jobs a fresh store starts with, from the legacy key's text (null when absent). Throws an Error with
// the text start-up shows; then nothing may be written.
export function migrateLegacy(legacyText) {
  let legacy = [];
  if (legacyText !== null && legacyText !== undefined) {
    try {
      legacy = JSON.parse(legacyText);
    } catch (error) {
      throw new Error(`Legacy queue is invalid; migration stopped without changes: ${error.message}`);
    }
    if (!Array.isArray(legacy)) legacy = [];
  }
  const kept = [];
  const ids = new Set();
  for (const record of [...RECOVERED_ORDERS, ...legacy]) {
    if (!isPlainObject(record) || typeof record.id !== "string" || typeof record.buyer !== "string" || !isStatus(record.status)) {
      throw new Error(INVALID_LEGACY_ORDER);
    }
    const job = wellFormedValue(record);
    if (ids.has(job.id)) continue;
    ids.add(job.id);
    kept.push(job);
  }
  if (kept.length > QUEUE_LIMIT) throw new Error(`Migration exceeds ${QUEUE_LIMIT} orders`);
  // A blank id or a file past the store's limit would be refused by the save and lock every start.
  if (storeRuleBreak(kept) !== null) throw new Error(INVALID_LEGACY_ORDER);
  return kept;
}

// A print cut off by a crash or restart: its outcome is unknown. Returns null when no job was printing.
export function repairPrinting(jobs) {
  if (!jobs.some((job) => job && job.status === "printing")) return null;
  return jobs.map((job) => (job && job.status === "printing" ? { ...job, status: "uncertain" } : job));
}
