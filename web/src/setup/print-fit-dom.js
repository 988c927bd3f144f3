// Before the page is printed, the scale that takes the on-screen mock to the label's physical size
// (a CSS inch is 96 pixels); the print styles apply it. The raster image is sized by the styles alone.
import { dimensions } from "../label/label-dom.js";

const CSS_PIXELS_PER_INCH = 96;

export function fitMockForPrint() {
  const paper = document.getElementById("paper");
  const drawn = paper ? paper.getBoundingClientRect().width : 0;
  const [width] = dimensions();
  const scale = drawn > 0 && width > 0 ? (width * CSS_PIXELS_PER_INCH) / drawn : 1;
  document.documentElement.style.setProperty("--print-scale", String(scale));
}

export function initPrintFit() {
  window.addEventListener("beforeprint", fitMockForPrint);
}
