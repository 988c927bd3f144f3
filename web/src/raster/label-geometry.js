// Geometry of the 300 dpi label raster: canvas size, logo and text boxes of the three layouts, line sizes,
// width fitting and placement. Pure: text widths come from a measure callback (font, text) → pixels.

export const DPI = 300;

// Every rounding of the raster rounds half up.
export const roundHalfUp = (x) => Math.floor(x + 0.5);
const px = (inches) => roundHalfUp(inches * DPI);

export const PAD = px(0.09); // 27
export const GAP = px(0.035); // 11
export const FOOTER_BAND = Math.max(33, px(0.13)); // 39
export const COMPACT_ALLOWANCE = px(0.075); // 23
export const FIRST_LINE_EXTRA = px(0.025); // 8
export const FOOTER_FONT_PX = Math.max(25, px(0.075)); // 25
export const FOOTER_BASELINE = Math.max(18, px(0.065)); // 20 above the bottom edge
export const LINE_SPACING = 1.32;
export const FIT_ALLOWANCE = 1.25;
export const MIN_TEXT_PX = 9;
export const ELLIPSIS = "…";
export const TEXT_FAMILY = "sans-serif";
export const FOOTER_FAMILY = "Arial,sans-serif";

// [W, H] pixels of a label of w × h inches.
export function canvasSize(w, h) {
  return [px(w), px(h)];
}

// The on-screen preview's CSS pixels per inch for a preview area of the given client width.
export function previewScale(areaWidth, w, h) {
  return Math.min(150, Math.max(280, areaWidth - 36) / w, 260 / h);
}

// Logo box (or null without a logo image) and text box, as {x, y, w, h}.
export function layoutBoxes(W, H, layout, hasLogo) {
  const text = { x: PAD, y: PAD, w: W - 2 * PAD, h: H - 2 * PAD - FOOTER_BAND };
  if (!hasLogo) return { logo: null, text };
  const kind = layout || "split";
  if (kind === "split") {
    const lw = roundHalfUp(W * 0.3);
    text.w -= lw + GAP;
    return { logo: { x: W - PAD - lw, y: PAD, w: lw, h: H - 2 * PAD - FOOTER_BAND }, text };
  }
  if (kind === "stacked") {
    const bh = roundHalfUp(H * 0.3);
    text.y += bh + GAP;
    text.h -= bh + GAP;
    return { logo: { x: PAD, y: PAD, w: W - 2 * PAD, h: bh }, text };
  }
  const sh = roundHalfUp(H * 0.24);
  text.h -= sh + COMPACT_ALLOWANCE;
  return { logo: { x: PAD, y: H - PAD - FOOTER_BAND - sh, w: W - 2 * PAD, h: sh }, text };
}

// Where the visible part [left, top, width, height] of a logo goes in its box: scaled to fit, centred.
export function logoPlacement(bounds, box) {
  if (!bounds || !box) return null;
  const [sx, sy, sw, sh] = bounds;
  const scale = Math.min(box.w / sw, box.h / sh);
  const dw = sw * scale;
  const dh = sh * scale;
  return { sx, sy, sw, sh, dx: box.x + (box.w - dw) / 2, dy: box.y + (box.h - dh) / 2, dw, dh };
}

function fontScaleOf(settings) {
  const n = typeof settings?.fontScale === "number" ? settings.fontScale : NaN;
  return Number.isFinite(n) && n !== 0 ? n : 1;
}

const text = (value) => (value === undefined || value === null ? "" : String(value));

// The shown text lines, in order, with their weight and nominal pixel size.
export function labelLines(settings, job, timeText) {
  const scale = fontScaleOf(settings);
  const nominal = (base) => roundHalfUp((base * scale * DPI) / 100);
  const lines = [];
  if (settings?.showCompany) {
    lines.push({ name: "company", text: text(settings.company) || "YOUR COMPANY", weight: 700, nominal: nominal(14) });
  }
  lines.push({ name: "buyer", text: (job && text(job.buyer)) || "Waiting for sale", weight: 900, nominal: nominal(26) });
  if (settings?.showItem) {
    lines.push({ name: "item", text: (job && text(job.item)) || "Simulate a sale to begin", weight: 400, nominal: nominal(14) });
  }
  lines.push({ name: "time", text: text(timeText), weight: 400, nominal: nominal(9) });
  return lines;
}

// Slot sizes depend only on the design and the box, never on the texts.
export function slotSizes(nominals, boxHeight) {
  const sum = nominals.reduce((a, b) => a + b, 0);
  const multiplier = Math.min(1, boxHeight / (sum * FIT_ALLOWANCE));
  return nominals.map((n) => Math.max(MIN_TEXT_PX, roundHalfUp(n * multiplier)));
}

export const fontOf = (weight, size, family = TEXT_FAMILY) => `${weight} ${size}px ${family}`;

// Shrinks 1 px at a time down to the smallest size, then cuts whole code points from the end behind "…".
export function fitLine(value, weight, slot, maxWidth, measure) {
  let size = slot;
  while (size > MIN_TEXT_PX && measure(fontOf(weight, size), value) > maxWidth) size -= 1;
  const font = fontOf(weight, size);
  if (measure(font, value) <= maxWidth) return { text: value, size };
  const points = Array.from(value);
  while (points.length > 0) {
    points.pop();
    const candidate = points.join("") + ELLIPSIS;
    if (measure(font, candidate) <= maxWidth) return { text: candidate, size };
  }
  return { text: ELLIPSIS, size };
}

// The whole drawing plan of one raster: what the canvas code draws, in order.
export function planLabel({ w, h, settings, job, timeText, hasLogo, logoBounds, webAddress, measure }) {
  const [W, H] = canvasSize(w, h);
  const layout = settings?.layout || "split";
  const boxes = layoutBoxes(W, H, layout, hasLogo);
  const box = boxes.text;
  const lines = labelLines(settings, job, timeText);
  const slots = slotSizes(
    lines.map((l) => l.nominal),
    box.h,
  );
  const block = slots.reduce((a, s) => a + s * LINE_SPACING, 0) + FIRST_LINE_EXTRA;
  let top = box.y + Math.max(0, (box.h - block) / 2);
  const split = layout === "split";
  const x = split ? PAD : box.x + box.w / 2;
  const drawn = lines.map((line, i) => {
    const fitted = fitLine(line.text, line.weight, slots[i], box.w, measure);
    const entry = {
      name: line.name,
      text: fitted.text,
      font: fontOf(line.weight, fitted.size),
      size: fitted.size,
      slot: slots[i],
      slotTop: top,
      x,
      y: top + (slots[i] - fitted.size) / 2,
      align: split ? "left" : "center",
    };
    top += slots[i] * LINE_SPACING + (i === 0 ? FIRST_LINE_EXTRA : 0);
    return entry;
  });
  return {
    W,
    H,
    layout,
    logoBox: boxes.logo,
    logo: hasLogo ? logoPlacement(logoBounds, boxes.logo) : null,
    textBox: box,
    lines: drawn,
    footer: { text: text(webAddress), font: fontOf(700, FOOTER_FONT_PX, FOOTER_FAMILY), x: W / 2, y: H - FOOTER_BASELINE },
  };
}
