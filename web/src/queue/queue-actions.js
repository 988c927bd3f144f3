// Jobs made by the queue's own buttons and the restore plan, without the page.
import { QUEUE_LIMIT, isPlainObject, isStatus, storeRuleBreak, wellFormedValue } from "./queue-rules.js";

const PRINT_KEYS = ["printRequestId", "submittedAt", "printer", "cupsJobId", "cupsStatus"];

export function randomSuffix(random = Math.random) {
  return random().toString(36).slice(2, 8) || "0";
}

// A reprint copy: every key kept but the print's own; a copy of a copy names the first order.
export function makeReprint(job, { now, ids, random = Math.random }) {
  const copy = JSON.parse(JSON.stringify(job));
  for (const key of PRINT_KEYS) delete copy[key];
  let id;
  do id = `REPRINT-${now}-${randomSuffix(random)}`;
  while (ids.has(id));
  copy.id = id;
  copy.originalOrderId = typeof job.originalOrderId === "string" && job.originalOrderId !== "" ? job.originalOrderId : job.id;
  copy.status = "pending";
  copy.createdAt = now;
  copy.reprint = true;
  return copy;
}

export const SAMPLE_BUYERS = Object.freeze(["SilverStacker77", "CoinHunter42", "MountainDeals", "VintageVault", "LuckyBidder"]);
export const SAMPLE_ITEMS = Object.freeze([
  "1921 Morgan Silver Dollar", "Franklin Half Dollar", "Silver Quarter Lot", "Vintage Collectible", "Silver Bullion Round",
]);

const pick = (list, random) => list[Math.min(list.length - 1, Math.floor(random() * list.length))];

// A Simulate Sale job; its id is the time, raised until no job has it (an equal id would be refused by the store).
export function makeSimulatedSale({ now, ids, random = Math.random }) {
  let n = now;
  while (ids.has(String(n))) n += 1;
  return { id: String(n), buyer: pick(SAMPLE_BUYERS, random), item: pick(SAMPLE_ITEMS, random), status: "pending", createdAt: now };
}

// The entries of a backup to add: { kept } or throws an Error with the restore's text.
export function planRestore(backup, sales) {
  if (!Array.isArray(backup) || backup.length === 0) throw new Error("Backup is not an order list");
  for (const entry of backup) {
    if (!isPlainObject(entry) || typeof entry.id !== "string" || typeof entry.buyer !== "string" ||
        typeof entry.item !== "string" || !isStatus(entry.status)) {
      throw new Error("Invalid backup order");
    }
  }
  const ids = new Set(sales.map((job) => job.id));
  const kept = [];
  for (const entry of backup) {
    const job = wellFormedValue(entry);
    if (ids.has(job.id)) continue;
    ids.add(job.id);
    kept.push(job.status === "printing" ? { ...job, status: "uncertain" } : job);
  }
  if (sales.length + kept.length > QUEUE_LIMIT) throw new Error(`Queue capacity is ${QUEUE_LIMIT}`);
  // Checked before asking: what the store would refuse must not lock the queue.
  if (kept.length > 0 && storeRuleBreak([...sales, ...kept]) !== null) throw new Error("Invalid backup order");
  return kept;
}
