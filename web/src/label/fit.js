// Geometry of the on-screen mock and its text fitting, apart from the DOM: measuring is passed in.

// CSS pixels per inch of label for a preview area `areaWidth` pixels wide.
export function previewScale(w, h, areaWidth) {
  return Math.min(150, Math.max(280, areaWidth - 36) / w, 260 / h);
}

export function mockPadding(s) {
  return Math.max(3, 0.09 * s);
}

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

// Font sizes in pixels of the four lines; a zero or non-numeric fontScale counts as 1.
export function fontSizes(s, w, h, fontScale) {
  const scale = Number(fontScale);
  const k = s * (Number.isNaN(scale) || scale === 0 ? 1 : scale);
  return {
    company: clamp(k * 0.12, 7, 20),
    buyer: clamp(k * (Math.min(w, h) <= 1.25 ? 0.21 : 0.28), 10, 38),
    item: clamp(k * 0.115, 7, 22),
    saleTime: clamp(k * 0.085, 7, 14),
  };
}

export const MIN_FIT_SIZE = 7;

// One line alone: shrink by 4 % steps (at most 80) while `widthAt(size)` exceeds limit − 4.
export function fitLineSize(size, widthAt, limit) {
  for (let i = 0; i < 80 && widthAt(size) > limit - 4; i++) {
    if (size <= MIN_FIT_SIZE) break;
    size = Math.max(MIN_FIT_SIZE, 0.96 * size);
  }
  return size;
}

// The block: while `heightAt(sizes)` exceeds limit − 4 (at most 60 rounds), every line above 7 pixels
// shrinks by 3 %; stops when none could. `heightAt` applies the sizes it is given before measuring.
// Returns the final sizes and whether any round shrank (the block's line gap is then 2 pixels).
export function fitBlockSizes(start, heightAt, limit) {
  let sizes = [...start];
  let shrunk = false;
  for (let i = 0; i < 60 && heightAt(sizes, shrunk) > limit - 4; i++) {
    if (!sizes.some((size) => size > MIN_FIT_SIZE)) break;
    sizes = sizes.map((size) => (size > MIN_FIT_SIZE ? Math.max(MIN_FIT_SIZE, 0.97 * size) : size));
    shrunk = true;
  }
  if (shrunk) heightAt(sizes, shrunk);
  return { sizes, shrunk };
}

// Sets the printed page to the label's size.
export function pageSizeRule(w, h) {
  return "@page{size:" + w + "in " + h + "in;margin:0}";
}
