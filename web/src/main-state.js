// What the areas of the main script share: the label being designed and the queue it prints from.
// Each field has one owner that writes it; the others only read.
export const state = {
  currentSize: "2x1", // label: the selected size key
  settings: null, // label: the LabelSettings of currentSize, edited in place by the form
  previewSequence: 0, // label: raised by every render
  historicalPreview: null, // queue and intake Preview buttons: the job the label shows instead of sales[0]
  sales: [], // queue: newest job first
};

// The job the label shows, previews, test-prints and exports.
export function previewJob() {
  return state.historicalPreview ?? state.sales[0] ?? null;
}
