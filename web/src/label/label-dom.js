// Label settings form and on-screen preview: the form edits state.settings in place, render() rebuilds
// the HTML mock at once and starts the exact raster preview over it.
import { WEB_ADDRESS } from "../build-settings.js";
import { previewJob, state } from "../main-state.js";
import { generatePdf } from "../raster/generate-pdf-dom.js";
import { dimensionsOf } from "./dimensions.js";
import { fitBlockSizes, fitLineSize, fontSizes, mockPadding, pageSizeRule, previewScale as scaleFor } from "./fit.js";
import { saleTimeText as timeText } from "./sale-time.js";
import {
  BRANDING_SIZE,
  LAST_SIZE_KEY,
  brandingOf,
  brandingRecordText,
  defaults,
  isLogoDataUrl,
  load,
  recordText,
  storageKey,
} from "./settings.js";
import { layoutOf, sizeKeyOrDefault } from "./sizes.js";

const MAX_LOGO_BYTES = 1024 * 1024;
const LOGO_TYPES = ["image/png", "image/jpeg"];

const byId = (id) => document.getElementById(id);

function readItem(key) {
  return window.localStorage.getItem(key);
}

// The design of `size` as stored.
export function loadSettings(size) {
  return load(size, readItem);
}

// The branding values of state.settings when it was loaded or last saved: what save compares against.
let savedBranding = null;

function useSettings(settings) {
  state.settings = settings;
  savedBranding = brandingOf(settings);
}

function lastStoredSize() {
  try {
    return sizeKeyOrDefault(readItem(LAST_SIZE_KEY));
  } catch {
    return BRANDING_SIZE;
  }
}

function currentSettings() {
  if (!state.settings) useSettings(loadSettings(state.currentSize));
  return state.settings;
}

// [width, height] in inches of the current size.
export function dimensions() {
  return dimensionsOf(state.currentSize, currentSettings());
}

// CSS pixels per inch of the preview, for the mock and the raster image alike.
export function previewScale() {
  const [w, h] = dimensions();
  return scaleFor(w, h, byId("preview-area")?.clientWidth ?? 0);
}

export function saleTimeText(job) {
  return timeText(job);
}

export function save() {
  const status = byId("save-status");
  const settings = currentSettings();
  try {
    const branding = brandingRecordText(settings, state.currentSize, readItem, savedBranding ?? brandingOf(settings));
    if (branding !== null) window.localStorage.setItem(storageKey(BRANDING_SIZE), branding);
    window.localStorage.setItem(storageKey(state.currentSize), recordText(settings, state.currentSize, readItem));
    savedBranding = brandingOf(settings);
  } catch {
    if (status) status.textContent = "Unable to save. Try a smaller logo.";
    return false;
  }
  const select = byId("size");
  const option = select?.options[select.selectedIndex];
  if (status) status.textContent = "Saved design for " + (option ? option.textContent : "");
  return true;
}

// Copies state.settings into the form.
export function sync() {
  const settings = currentSettings();
  settings.showOrder = false;
  const set = (id, apply) => {
    const el = byId(id);
    if (el) apply(el);
  };
  set("layout", (el) => (el.value = layoutOf(settings.layout)));
  set("company", (el) => (el.value = settings.company ?? ""));
  set("show-company", (el) => (el.checked = Boolean(settings.showCompany)));
  set("show-item", (el) => (el.checked = Boolean(settings.showItem)));
  set("width", (el) => (el.value = settings.width ?? ""));
  set("height", (el) => (el.value = settings.height ?? ""));
  set("custom-controls", (el) => (el.hidden = state.currentSize !== "custom"));
  set("logo", (el) => (el.value = ""));
  set("save-status", (el) => (el.textContent = ""));
}

function setStyles(el, styles) {
  for (const [name, value] of Object.entries(styles)) el.style[name] = value;
}

let measureContext = null;
// The measuring canvas stays (hidden) in the document: a canvas outside it resolves its fonts apart from
// the page's text and looks every size up afresh (a few ms each, four of them in the first frame). It goes
// first in the body, where it is out of the way of the markup still being read.
function measureCanvas() {
  if (!measureContext) {
    const canvas = document.createElement("canvas");
    canvas.hidden = true;
    document.body?.prepend(canvas);
    measureContext = canvas.getContext("2d");
  }
  return measureContext;
}

// Measures the line's text on a canvas in its computed font at `size` pixels; the font is read once per
// line and the text once, since neither changes while only the size is tried.
function widthMeasure(line) {
  const context = measureCanvas();
  const cs = getComputedStyle(line);
  const style = cs.fontStyle;
  const weight = cs.fontWeight;
  const family = cs.fontFamily;
  const text = line.textContent;
  return (size) => {
    context.font = `${style} ${weight} ${size}px ${family}`;
    return context.measureText(text).width;
  };
}

// Shrinks the visible lines until each fits the text block's width and the block fits the mock's height.
export function fitPreview() {
  const paper = byId("paper");
  const info = byId("label-info");
  // A hidden mock (the raster shows) has no layout to fit against; it is fitted once it shows again.
  if (!paper || !info || paper.getClientRects().length === 0) return;
  const lines = [...info.children].filter((el) => !el.hidden);
  if (lines.length === 0) return;
  const split = paper.classList.contains("layout-split");
  if (split) {
    info.style.width = "0";
    void info.offsetWidth;
    info.style.width = "";
    setStyles(info, { minWidth: "0", alignItems: "stretch" });
    for (const line of lines) setStyles(line, { whiteSpace: "nowrap", overflow: "visible" });
  } else {
    setStyles(info, { minWidth: "", alignItems: "" });
    for (const line of lines) setStyles(line, { whiteSpace: "", overflow: "" });
  }
  const padding = parseFloat(getComputedStyle(paper).paddingTop) || 0;
  const maxWidth = Math.max(1, info.clientWidth);
  const maxHeight = Math.max(1, paper.clientHeight - 2 * padding - 15);
  for (const line of lines) {
    const start = parseFloat(line.style.fontSize) || parseFloat(getComputedStyle(line).fontSize);
    const size = fitLineSize(start, widthMeasure(line), maxWidth);
    if (size !== start) line.style.fontSize = `${size}px`;
  }
  const start = lines.map((line) => parseFloat(line.style.fontSize) || parseFloat(getComputedStyle(line).fontSize));
  fitBlockSizes(
    start,
    (sizes, tight) => {
      lines.forEach((line, i) => (line.style.fontSize = `${sizes[i]}px`));
      if (tight) info.style.gap = "2px";
      return info.scrollHeight;
    },
    maxHeight,
  );
}

function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
  return el;
}

function renderMock(w, h, s) {
  const settings = currentSettings();
  const paper = byId("paper");
  const info = byId("label-info");
  const logo = byId("logo-preview");
  if (!paper || !info || !logo) return;
  const layout = layoutOf(settings.layout);
  paper.classList.remove("layout-split", "layout-compact", "layout-stacked");
  paper.classList.add(`layout-${layout}`);
  if (layout === "stacked") paper.prepend(logo, info);
  else paper.prepend(info, logo);
  setStyles(paper, { width: `${w * s}px`, height: `${h * s}px`, padding: `${mockPadding(s)}px` });
  info.style.gap = "";

  const px = fontSizes(s, w, h, settings.fontScale);
  const job = previewJob();
  const company = setText("brand-preview", settings.company || "YOUR COMPANY");
  const buyer = setText("buyer-preview", job ? job.buyer : "Waiting for sale");
  const item = setText("item-preview", job ? job.item : "Simulate a sale to begin");
  const time = setText("sale-time-preview", timeText(job));
  if (company) {
    company.style.fontSize = `${px.company}px`;
    company.hidden = !settings.showCompany;
  }
  if (buyer) buyer.style.fontSize = `${px.buyer}px`;
  if (item) {
    item.style.fontSize = `${px.item}px`;
    item.hidden = !settings.showItem;
  }
  if (time) time.style.fontSize = `${px.saleTime}px`;

  if (isLogoDataUrl(settings.logo)) {
    if (logo.getAttribute("src") !== settings.logo) logo.src = settings.logo;
    logo.hidden = false;
  } else {
    logo.hidden = true;
    logo.removeAttribute("src");
  }
  fitPreview();
}

// Whether a raster preview has been drawn yet. The first one costs the most (the encoder and the canvas
// fonts start up), so it waits until the window has painted the mock; later ones follow their render.
let rasterStarted = false;

export function render() {
  const [w, h] = dimensions();
  const area = byId("preview-area");
  // A rewritten style sheet restyles and lays out the whole page (the queue's thousand rows with it),
  // so the rule is written only when the size changed, and before the mock's fitting lays it out.
  const pageStyle = byId("page-style");
  const rule = pageSizeRule(w, h);
  if (pageStyle && pageStyle.textContent !== rule) pageStyle.textContent = rule;
  renderMock(w, h, scaleFor(w, h, area?.clientWidth ?? 0));
  const sequence = ++state.previewSequence;
  // A raster whose render was already followed by a newer one would be dropped once drawn: it is not
  // drawn at all, so several renders in one turn cost one canvas draw and one JPEG.
  (rasterStarted ? Promise.resolve() : afterPaint())
    .then(() => {
      if (sequence !== state.previewSequence) return undefined;
      rasterStarted = true;
      return generatePdf(true, sequence);
    })
    .catch((error) => {
      console.error("Label preview failed:", error);
      if (area?.classList.contains("has-raster")) {
        area.classList.remove("has-raster");
        fitPreview();
      }
    });
}

function changeSize(select) {
  save();
  state.currentSize = sizeKeyOrDefault(select.value);
  try {
    window.localStorage.setItem(LAST_SIZE_KEY, state.currentSize);
  } catch {
    // Not remembered; the design itself was saved (or said why not).
  }
  useSettings(loadSettings(state.currentSize));
  sync();
  render();
}

function uploadLogo(input) {
  const file = input.files?.[0];
  if (!file) return;
  if (!LOGO_TYPES.includes(file.type) || file.size > MAX_LOGO_BYTES) {
    window.alert("Use a PNG or JPG under 1 MB.");
    return;
  }
  const target = currentSettings();
  const reader = new FileReader();
  reader.onload = () => {
    // A size change while the file was read: the logo belonged to the design that was left.
    if (state.settings !== target || typeof reader.result !== "string") return;
    target.logo = reader.result;
    render();
    save();
  };
  reader.readAsDataURL(file);
}

function resetSize() {
  if (!window.confirm("Reset this size?")) return;
  useSettings(defaults());
  try {
    window.localStorage.removeItem(storageKey(state.currentSize));
  } catch {
    // Storage unavailable: the next change writes the defaults over the record.
  }
  sync();
  render();
}

export function initLabelForm() {
  state.currentSize = lastStoredSize();
  const on = (id, type, handler) => byId(id)?.addEventListener(type, (event) => handler(event.currentTarget));
  const settings = () => currentSettings();

  on("size", "change", changeSize);
  for (const side of ["width", "height"]) {
    on(side, "input", (el) => {
      settings()[side] = Number(el.value);
      render();
      save();
    });
    on(side, "change", () => save());
  }
  on("layout", "change", (el) => {
    settings().layout = el.value;
    render();
    save();
  });
  on("company", "input", (el) => {
    settings().company = el.value;
    render();
  });
  on("company", "change", () => save());
  on("logo", "change", uploadLogo);
  on("remove-logo", "click", () => {
    settings().logo = "";
    const input = byId("logo");
    if (input) input.value = "";
    render();
    save();
  });
  on("show-company", "change", (el) => {
    settings().showCompany = el.checked;
    render();
    save();
  });
  on("show-item", "change", (el) => {
    settings().showItem = el.checked;
    render();
    save();
  });
  on("reset", "click", resetSize);
  // The logo's size changes the room left for the text.
  byId("logo-preview")?.addEventListener("load", fitPreview);
  document.querySelectorAll("#paper .tovik-brand").forEach((el) => (el.textContent = WEB_ADDRESS));
}

// Resolves once the next frame has been painted; a window that paints no frames (hidden) waits 200 ms.
function afterPaint() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 200);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        resolve();
      }, 0),
    );
  });
}

// Runs `fn` in the first frame's callbacks, before that frame is laid out and painted, or after 200 ms
// when no frame comes.
function atFirstFrame(fn) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    fn();
  };
  const timer = setTimeout(once, 200);
  requestAnimationFrame(once);
}

// The end of the main script's start-up: the queue is not loaded yet, so this shows the placeholders.
// The mock is built and fitted at the first frame, once the whole page has been read (so the page is laid
// out once, not half of it first for the fitting).
export function startLabelPreview() {
  window.addEventListener("resize", render);
  useSettings(loadSettings(state.currentSize));
  const select = byId("size");
  if (select) select.value = state.currentSize;
  sync();
  atFirstFrame(render);
}
