// The historical order review: which pasted entries are listed, what each row says, and what an add keeps.
import { QUEUE_LIMIT, cutUnits, isPlainObject, wellFormed } from "../queue/queue-rules.js";
import { REVIEW_ID, buyerText, isType, itemText } from "./order-jobs.js";

export const REVIEW_FORMAT = "qvw-historical-review-v1";
export const REVIEW_KEY = "qvw-historical-review-v1";

const shownText = (value, units) => (value === undefined || value === null || value === "" ? "" : cutUnits(wellFormed(String(value)), units));

// The rows of a review, or throws an Error with the review's text.
export function reviewRows(payload) {
  if (!isPlainObject(payload) || payload.format !== REVIEW_FORMAT || !Array.isArray(payload.orders) || payload.orders.length > 100) {
    throw new Error("Invalid historical review export (maximum 100 orders).");
  }
  const rows = [];
  const listed = new Set();
  for (const entry of payload.orders) {
    if (!isPlainObject(entry) || typeof entry.orderId !== "string" || !REVIEW_ID.test(entry.orderId)) continue;
    if (typeof entry.buyer !== "string" || typeof entry.item !== "string" || !isType(entry.type)) continue;
    if (listed.has(entry.orderId)) continue;
    listed.add(entry.orderId);
    rows.push({
      entry,
      title: `${buyerText(entry.buyer)} · ${entry.type.toUpperCase()}`,
      detail: `${cutUnits(wellFormed(entry.item), 250)} · Order ${entry.orderId} · ${shownText(entry.price, 40)} · ${shownText(entry.status, 60)}`,
      selectable: entry.classification === "new",
    });
  }
  if (rows.length === 0) throw new Error("No valid historical orders found.");
  return rows;
}

// What the label shows for a reviewed order: no time, so the sale time reads as unavailable.
export function reviewPreview(entry) {
  return { id: entry.orderId, buyer: buyerText(entry.buyer), item: itemText(entry.item, entry.type) };
}

// The checked entries that an add would queue: { kept } or { error } with the text to show.
export function planReviewAdd(checked, sales) {
  if (checked.length === 0) return { error: "Select NEW orders first." };
  const ids = new Set(sales.map((job) => job.id));
  const kept = checked.filter((entry) => !ids.has(entry.orderId));
  if (kept.length === 0) {
    return { error: "Selected orders are already queued. No duplicates added. Find them in the print queue below." };
  }
  if (sales.length + kept.length > QUEUE_LIMIT) return { error: "Queue full. No orders added." };
  return { kept };
}
