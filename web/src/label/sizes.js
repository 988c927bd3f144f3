// The label sizes the form offers: key → inches and the text of its option. `custom` takes its
// width and height from the design record.
export const sizes = Object.freeze({
  "2x1": Object.freeze({ width: 2, height: 1, text: "2 × 1 in — default" }),
  "3x2": Object.freeze({ width: 3, height: 2, text: "3 × 2 in" }),
  "2.25x1.25": Object.freeze({ width: 2.25, height: 1.25, text: "2.25 × 1.25 in" }),
  "2x2": Object.freeze({ width: 2, height: 2, text: "2 × 2 in" }),
  "4x2": Object.freeze({ width: 4, height: 2, text: "4 × 2 in" }),
  "4x6": Object.freeze({ width: 4, height: 6, text: "4 × 6 in" }),
  custom: Object.freeze({ width: null, height: null, text: "Custom size" }),
});

export const DEFAULT_SIZE = "2x1";

// A stored or chosen key that is not one of ours (edited by hand, or from a later version) means 2x1.
export function sizeKeyOrDefault(key) {
  return typeof key === "string" && Object.hasOwn(sizes, key) ? key : DEFAULT_SIZE;
}

export const LAYOUTS = Object.freeze(["split", "compact", "stacked"]);

// Empty means split; anything else we do not know is drawn as compact, by the mock as by the raster.
export function layoutOf(layout) {
  if (layout === undefined || layout === null || layout === "") return "split";
  return LAYOUTS.includes(layout) ? layout : "compact";
}
