// Filters for orders from each road and the jobs they become.
import { QUEUE_LIMIT, cutUnits, isPlainObject, wellFormed } from "../queue/queue-rules.js";

export const SIMULATED_ID = /^SIM-\d{4,}$/;
export const REAL_ID = /^\d{8,20}$/;
export const REVIEW_ID = /^\d{4,20}$/;
export const VERIFIED_SOURCE = "whatnot-verified-api";
export const REVIEW_SOURCE = "whatnot-manual-review";

export const isType = (type) => type === "sale" || type === "giveaway";
const isText = (v) => typeof v === "string";
const isFilledText = (v) => typeof v === "string" && v !== "";

export const buyerText = (buyer) => cutUnits(wellFormed(buyer), 100);
export const itemText = (item, type) => (type === "giveaway" ? "GIVEAWAY · " : "") + cutUnits(wellFormed(item), 250);

// The order's time when it is a plausible one, else the time of intake.
export function simulatedCreatedAt(value, now) {
  const t = Number(value);
  return Number.isFinite(t) && t > 1_600_000_000_000 ? t : now;
}

export function realCreatedAt(value) {
  if (value === undefined || value === null || value === 0) return null;
  const t = Number(value);
  return Number.isFinite(t) ? t : null;
}

export function simulatedJob(order, now) {
  return {
    id: order.orderId, buyer: buyerText(order.buyer), item: itemText(order.item, order.type), status: "pending",
    createdAt: simulatedCreatedAt(order.createdAt, now), simulated: true,
  };
}

export function realJob(order, now) {
  return {
    id: order.orderId, buyer: buyerText(order.buyer), item: itemText(order.item, order.type), status: "pending",
    createdAt: realCreatedAt(order.createdAt), receivedAt: now, source: VERIFIED_SOURCE,
  };
}

export function reviewJob(entry, now) {
  return {
    id: entry.orderId, buyer: buyerText(entry.buyer), item: itemText(entry.item, entry.type), status: "pending",
    createdAt: now, source: REVIEW_SOURCE,
  };
}

const CHANNELS = {
  simulated: { idForm: SIMULATED_ID, fieldsOk: (o) => isText(o.buyer) && isText(o.item) && isType(o.type), build: simulatedJob },
  real: { idForm: REAL_ID, fieldsOk: (o) => isFilledText(o.buyer) && isFilledText(o.item) && isType(o.type), build: realJob },
};

// One drain's walk over the orders as given: the ids to acknowledge (only these orders'), the new jobs in
// arrival order, and whether the walk stopped at a full queue (that order and the rest stay in the inbox).
export function walkDrain(channel, orders, sales, now) {
  const { idForm, fieldsOk, build } = CHANNELS[channel];
  const queued = new Set();
  for (const job of sales) {
    queued.add(job.id);
    if (channel === "real" && typeof job.originalOrderId === "string") queued.add(job.originalOrderId);
  }
  const ackIds = [];
  const newJobs = [];
  let full = false;
  for (const order of orders) {
    if (!isPlainObject(order) || !isText(order.orderId) || !idForm.test(order.orderId)) continue;
    if (queued.has(order.orderId)) {
      ackIds.push(order.orderId);
      continue;
    }
    if (!fieldsOk(order)) continue;
    if (sales.length + newJobs.length >= QUEUE_LIMIT) {
      full = true;
      break;
    }
    const job = build(order, now);
    queued.add(job.id);
    newJobs.push(job);
    ackIds.push(order.orderId);
  }
  return { ackIds, newJobs, full };
}

export const IMPORT_FORMAT = "qvw-simulated-orders-v1";

// The pasted simulated orders: the new jobs in the order given, or throws an Error with the import's text.
export function parseImport(text, sales, now) {
  let payload;
  try {
    payload = JSON.parse(text);
  } catch (error) {
    throw new Error(error.message);
  }
  if (!isPlainObject(payload) || payload.format !== IMPORT_FORMAT || !Array.isArray(payload.orders)) {
    throw new Error("Not a valid Quorvane simulation export.");
  }
  const { orders } = payload;
  if (orders.length > 100) throw new Error("Too many test orders.");
  const queued = new Set(sales.map((job) => job.id));
  const fresh = new Set();
  for (const order of orders) {
    if (isPlainObject(order) && isText(order.orderId) && !queued.has(order.orderId)) fresh.add(order.orderId);
  }
  if (sales.length + fresh.size > QUEUE_LIMIT) {
    throw new Error("Queue capacity is 1000. No orders imported; clear completed jobs before trying again.");
  }
  if (!orders.every((o) => isPlainObject(o) && isText(o.orderId) && SIMULATED_ID.test(o.orderId) && CHANNELS.simulated.fieldsOk(o))) {
    throw new Error("Invalid simulated order.");
  }
  const jobs = [];
  for (const order of orders) {
    if (queued.has(order.orderId)) continue;
    queued.add(order.orderId);
    jobs.push(simulatedJob(order, now));
  }
  return jobs;
}
