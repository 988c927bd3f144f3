// The local log of accepted print submissions and its summary line.

export const USAGE_KEY = "qvw-usage-events-v1";

// The stored events; absent, unreadable or not an array reads as empty.
export function usageEvents(storage) {
  let text;
  try {
    text = storage.getItem(USAGE_KEY);
  } catch {
    return [];
  }
  if (text === null || text === undefined) return [];
  try {
    const parsed = JSON.parse(text);
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

export function usageEvent(job, printer, receipt, { uuid, now }) {
  return {
    eventId: uuid(),
    schemaVersion: 1,
    kind: "printer_submission_accepted",
    accountId: null,
    deviceId: null,
    jobId: job.id,
    originalOrderId: job.originalOrderId || job.id,
    reprint: job.reprint === true,
    simulated: job.simulated === true,
    printer,
    receipt: String(receipt).slice(0, 300),
    at: new Date(now()).toISOString(),
    synced: false,
  };
}

// Appends one event and writes the whole list back; a storage error goes to the caller.
export function recordPrintSubmission(storage, job, printer, receipt, clock) {
  const events = usageEvents(storage);
  events.push(usageEvent(job, printer, receipt, clock));
  storage.setItem(USAGE_KEY, JSON.stringify(events));
  return events;
}

const two = (n) => String(n).padStart(2, "0");

// `now` is a Date; the month is the local one.
export function usageSummaryText(events, now) {
  const month = `${String(now.getFullYear()).padStart(4, "0")}-${two(now.getMonth() + 1)}`;
  let m = 0;
  let r = 0;
  for (const event of events) {
    if (typeof event?.at !== "string" || !event.at.startsWith(month)) continue;
    m += 1;
    if (event.reprint === true) r += 1;
  }
  return `${m} printer submissions this month · ${events.length} lifetime · ${r} reprints this month. Local prototype only; physical prints not verified.`;
}
