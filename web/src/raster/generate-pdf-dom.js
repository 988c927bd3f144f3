// The label raster, its PDF and export. (Placeholder until built.)
export async function generatePdf(/* previewOnly = false, sequence = 0, queueJob = null, forPrint = false */) {
  throw new Error("Label PDF is not available yet");
}
