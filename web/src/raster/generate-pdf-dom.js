// The label raster drawn on a canvas, shown as the PDF-matched preview, returned as the label PDF for
// printing, or exported to Downloads.
import { WEB_ADDRESS } from "../build-settings.js";
import { dimensions, previewScale, saleTimeText } from "../label/label-dom.js";
import { previewJob, state } from "../main-state.js";
import { fileNameOfPath, suggestedPdfName } from "./export-name.js";
import { canvasSize, planLabel } from "./label-geometry.js";
import { createLogoCache, logoTooLarge, visibleBounds } from "./logo-bounds.js";
import { buildLabelPdf, jpegBytesFromDataUrl } from "./pdf-writer.js";

export const JPEG_QUALITY = 0.94;

const byId = (id) => document.getElementById(id);

function setPdfStatus(text) {
  const line = byId("pdf-status");
  if (line) line.textContent = text;
}

// Decodes a logo data URL once and finds its visible part.
async function decodeLogo(dataUrl) {
  const image = new Image();
  image.src = dataUrl;
  await image.decode();
  const width = image.naturalWidth;
  const height = image.naturalHeight;
  if (logoTooLarge(width, height)) throw new Error(`logo of ${width} x ${height} pixels is too large`);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  const { data } = context.getImageData(0, 0, width, height);
  return { image, bounds: visibleBounds(data, width, height) };
}

export function createWindowsLogoCache() {
  return createLogoCache(decodeLogo);
}

export const prepareWindowsLogo = createWindowsLogoCache();

// Draws one label of `size` inches for `job` (null: the placeholders) on a fresh canvas.
export async function drawLabel(size, job) {
  const [w, h] = size;
  const settings = state.settings ?? {};
  const [W, H] = canvasSize(w, h);
  const canvas = document.createElement("canvas");
  canvas.width = W;
  canvas.height = H;
  const context = canvas.getContext("2d");
  context.fillStyle = "#fff";
  context.fillRect(0, 0, W, H);
  context.fillStyle = "#000";
  const record = await prepareWindowsLogo(typeof settings.logo === "string" ? settings.logo : "");
  const image = record?.image ?? null;
  const measure = (font, text) => {
    context.font = font;
    return context.measureText(text).width;
  };
  const plan = planLabel({
    w,
    h,
    settings,
    job,
    timeText: saleTimeText(job),
    hasLogo: image !== null,
    logoBounds: record?.bounds ?? null,
    webAddress: WEB_ADDRESS,
    measure,
  });
  if (plan.logo) {
    const { sx, sy, sw, sh, dx, dy, dw, dh } = plan.logo;
    context.drawImage(image, sx, sy, sw, sh, dx, dy, dw, dh);
  }
  context.fillStyle = "#000";
  context.textBaseline = "top";
  for (const line of plan.lines) {
    context.font = line.font;
    context.textAlign = line.align;
    context.fillText(line.text, line.x, line.y);
  }
  context.fillStyle = "#111";
  context.textAlign = "center";
  context.textBaseline = "alphabetic";
  context.font = plan.footer.font;
  context.fillText(plan.footer.text, plan.footer.x, plan.footer.y);
  return { canvas, plan, w, h };
}

// A canvas's pixels are native memory the script heap does not see; give them back as soon as the
// JPEG exists, so a long show's prints do not pile up backing stores until a collection.
function release(canvas) {
  canvas.width = 0;
  canvas.height = 0;
}

function showPreview(canvas, w, h) {
  const image = byId("raster-label");
  if (image) {
    const s = previewScale();
    image.style.width = `${w * s}px`;
    image.style.height = `${h * s}px`;
    image.src = canvas.toDataURL("image/jpeg", JPEG_QUALITY);
  }
  release(canvas);
  byId("preview-area")?.classList.add("has-raster");
}

async function exportPdf(pdf, [w, h], job) {
  const auth = window.tovikLabelAuth;
  const token = auth && typeof auth.getAccessToken === "function" ? await auth.getAccessToken() : null;
  if (!token) throw new Error("Sign in to Tovik Label before exporting labels.");
  const native = window.tovikNative;
  if (!native || typeof native.call !== "function") throw new Error("Native PDF save command unavailable.");
  const path = await native.call("save_label_pdf", { pdfBytes: pdf, suggestedName: suggestedPdfName(w, h, job), accessToken: token });
  setPdfStatus(path ? `✓ PDF saved to Downloads: ${fileNameOfPath(path)}. No print job sent.` : "PDF save cancelled. No print job sent.");
  return path;
}

// previewOnly: show the raster unless a newer preview started. forPrint: the label PDF as byte values.
// Neither: export to Downloads. `size` lets a print draw the size it checked.
export async function generatePdf(previewOnly = false, sequence = 0, queueJob = null, forPrint = false, size = null) {
  if (!previewOnly) setPdfStatus("Preparing label…");
  const dims = size ?? dimensions();
  const job = queueJob ?? previewJob();
  const { canvas, w, h, plan } = await drawLabel(dims, job);
  if (previewOnly) {
    if (sequence === state.previewSequence) showPreview(canvas, w, h);
    else release(canvas);
    return undefined;
  }
  const jpeg = canvas.toDataURL("image/jpeg", JPEG_QUALITY);
  release(canvas);
  const pdf = buildLabelPdf(jpegBytesFromDataUrl(jpeg), { W: plan.W, H: plan.H, w, h });
  if (forPrint) return pdf;
  return exportPdf(pdf, dims, queueJob);
}
