// Printing flows and Auto Print. (Placeholder until built.)
export function initPrinting() {}
export async function printQueuedJob() {
  return false;
}
export function enqueueVerifiedAutoPrint() {}
