// Printers, pairing state, pairing key and the order-source line. (Placeholder until built.)
export function startSetup() {}
export async function refreshPrinters() {}
// The printer to print on: the enabled list's value, or "" when the printer is not ready.
export function selectedPrinter() {
  const list = document.getElementById("printer-select");
  return list && !list.disabled && list.value ? list.value : "";
}
