// Label settings form and on-screen preview. (Placeholder until built.)
export function initLabelForm() {}
export function startLabelPreview() {}
export function render() {}
// [width, height] in inches of the current size.
export function dimensions() {
  return [2, 1];
}
export function saleTimeText() {
  return "";
}
