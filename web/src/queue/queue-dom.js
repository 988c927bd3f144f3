// The queue client. (Placeholder until built.)
export async function initNativeQueue() {}
export async function persistQueue() {
  return false;
}
export function renderQueue() {}
export function queueFailure() {}
export function queueHealthy() {
  return false;
}
