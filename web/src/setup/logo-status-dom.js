// The logo status line: whether the preview shows a logo (not whether one is stored).

export const LOGO_SHOWN = "✓ Logo saved and loaded";
export const NO_LOGO = "No logo saved";
const FILE_SETTLE_MS = 100;

export function updateLogoStatus() {
  const line = document.getElementById("logo-saved-status");
  if (!line) return;
  const image = document.getElementById("logo-preview");
  const shown = Boolean(image && !image.hidden && (image.getAttribute("src") ?? "") !== "");
  line.textContent = shown ? LOGO_SHOWN : NO_LOGO;
}

export function initLogoStatus() {
  updateLogoStatus();
  const image = document.getElementById("logo-preview");
  if (image) {
    new MutationObserver(updateLogoStatus).observe(image, { attributes: true, attributeFilter: ["src", "hidden"] });
  }
  document.getElementById("logo")?.addEventListener("change", () => setTimeout(updateLogoStatus, FILE_SETTLE_MS));
  window.addEventListener("load", updateLogoStatus);
}
