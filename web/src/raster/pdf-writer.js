// The one-page label PDF: a fixed PDF 1.4 layout around one DCTDecode image. The native reader relies on
// the header, on the first "/Filter /DCTDecode /Length " being followed by the JPEG's byte count, and on the
// next "stream\n" opening the image, so the byte layout below is load-bearing.

const JPEG_PREFIX = "data:image/jpeg;base64,";

// Numbers in texts: the shortest decimal that reads back as the same double, no exponent.
export function numberText(x) {
  if (!Number.isFinite(x)) throw new Error(`Not a finite number: ${x}`);
  const s = String(x);
  if (!/e/i.test(s)) return s;
  // Outside the exponent-free range of String(): spell the same digits out in plain decimal.
  const [mantissa, exp] = s.toLowerCase().split("e");
  const sign = mantissa.startsWith("-") ? "-" : "";
  const digits = mantissa.replace(/^-/, "").replace(".", "");
  const point = (mantissa.replace(/^-/, "").indexOf(".") + 1 || mantissa.replace(/^-/, "").length + 1) - 1 + Number(exp);
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

function asciiBytes(text) {
  const out = new Array(text.length);
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c > 0x7f) throw new Error("PDF text must be ASCII");
    out[i] = c;
  }
  return out;
}

// The JPEG bytes of a canvas data URL; an encoder that fell back to another type is refused here, before
// anything is handed to the printer.
export function jpegBytesFromDataUrl(dataUrl) {
  const url = String(dataUrl);
  if (!url.startsWith(JPEG_PREFIX)) {
    throw new Error(`Label raster is not a JPEG (${url.slice(0, url.indexOf(",") + 1 || 30)})`);
  }
  const binary = atob(url.slice(url.indexOf(",") + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const pad10 = (n) => String(n).padStart(10, "0");

// The label PDF as an ordinary array of byte values (0 … 255), in file order.
export function buildLabelPdf(jpeg, { W, H, w, h }) {
  const pw = numberText(w * 72);
  const ph = numberText(h * 72);
  const out = [];
  const offsets = [];
  const text = (t) => {
    for (const b of asciiBytes(t)) out.push(b);
  };
  text("%PDF-1.4\n");
  const content = `q ${pw} 0 0 ${ph} 0 0 cm /Im0 Do Q\n`;
  const bodies = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${pw} ${ph}] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>`,
    `<< /Length ${content.length} >>\nstream\n${content}endstream`,
  ];
  bodies.forEach((body, i) => {
    offsets.push(out.length);
    text(`${i + 1} 0 obj\n${body}\nendobj\n`);
  });
  offsets.push(out.length);
  text(
    `5 0 obj\n<< /Type /XObject /Subtype /Image /Width ${W} /Height ${H} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >>\nstream\n`,
  );
  for (let i = 0; i < jpeg.length; i += 1) out.push(jpeg[i]);
  text("\nendstream\nendobj\n");
  const xref = out.length;
  text(`xref\n0 6\n0000000000 65535 f \n${offsets.map((o) => `${pad10(o)} 00000 n \n`).join("")}`);
  text(`trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF`);
  return out;
}
