// The printer list's rules: which names become options, which one is chosen, what the status line says.

export const PRINTER_PREFERENCE_KEY = "qvw-printer-preference-v1";
export const DEFAULT_PRINTER = "Rollo_X1040";
export const DETECTING_OPTION = "Detecting installed printers…";
export const CHECKING_STATUS = "Checking installed printers…";
export const UNAVAILABLE_OPTION = "Printer discovery unavailable";
export const BRIDGE_UNAVAILABLE = "Native command bridge unavailable";
export const NO_PRINTERS = "No installed printers were returned";

// Names as list_printers gives them → options; the value keeps the underscores, the text shows spaces.
export function printerOptions(result) {
  if (!Array.isArray(result) || result.length === 0) throw new Error(NO_PRINTERS);
  return result
    .filter((name) => typeof name === "string" && name !== "")
    .map((name) => ({ value: name, text: name.replaceAll("_", " ") }));
}

// The remembered printer if it is installed, else the default printer if installed, else the first.
export function choosePrinter(names, preference) {
  const wanted = typeof preference === "string" ? preference : DEFAULT_PRINTER;
  if (names.includes(wanted)) return wanted;
  if (names.includes(DEFAULT_PRINTER)) return DEFAULT_PRINTER;
  return names[0] ?? "";
}

export function detectedStatus(count) {
  return `${count} installed printer(s) detected. No print job sent.`;
}

export function failedStatus(message) {
  return `Could not read installed printers: ${message}. Printing remains disabled.`;
}

// A rejection of the command call is the error string; anything else thrown carries its message.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
