// Pairing texts and the one check the pairing key must pass before it is shown.

export const PAIRED_TEXT = "✔ Chrome extension paired";
export const PAIRED_COLOUR = "#16803c";
export const PAIRING_UNAVAILABLE = "Chrome pairing status unavailable";
export const SHOW_KEY = "Show desktop pairing key";
export const HIDE_KEY = "Hide desktop pairing key";
export const KEY_SHOWN = "Press Ctrl+C to copy, then paste into Desktop pairing in Chrome.";
export const KEY_FAILED = "Could not load the pairing key. Reopen Tovik Label and try again.";
export const ORDER_SOURCE = "Order source: Chrome extension";
export const ORDER_SOURCE_COLOUR = "#0b223e";
export const KEEP_ORDERS_OPEN = "Keep Whatnot Seller Hub → Orders open in Chrome during your show.";

export function usableKey(value) {
  return typeof value === "string" && value !== "";
}
