// File names of exported label PDFs.
import { numberText } from "./pdf-writer.js";

const strip = (text) => String(text).replace(/[^A-Za-z0-9_-]/g, "");

// "quorvane-label-{w}x{h}in-{id or test}.pdf"; the native side adds a time stamp before ".pdf".
export function suggestedPdfName(w, h, job) {
  const size = strip(`${numberText(w)}x${numberText(h)}`);
  const id = job ? strip(job.id).slice(0, 40) : "test";
  return `quorvane-label-${size}in-${id}.pdf`;
}

// The file name part of a full path, Windows or POSIX form.
export function fileNameOfPath(path) {
  const text = String(path);
  return text.slice(Math.max(text.lastIndexOf("\\"), text.lastIndexOf("/")) + 1);
}
