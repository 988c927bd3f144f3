// The label's size in inches: the table's pair, or a custom record's width and height.
import { sizes } from "./sizes.js";

const MIN_INCHES = 0.5;
const MAX_INCHES = 8;

function customSide(value, fallback) {
  const n = Number(value);
  const side = Number.isNaN(n) || n === 0 ? fallback : n;
  return Math.min(MAX_INCHES, Math.max(MIN_INCHES, side));
}

export function dimensionsOf(size, settings) {
  if (size === "custom") {
    return [customSide(settings?.width, 2.5), customSide(settings?.height, 1.5)];
  }
  const entry = Object.hasOwn(sizes, size) ? sizes[size] : sizes["2x1"];
  return [entry.width, entry.height];
}
