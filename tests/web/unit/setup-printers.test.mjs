import assert from "node:assert/strict";
import test from "node:test";

import {
  DEFAULT_PRINTER,
  NO_PRINTERS,
  choosePrinter,
  detectedStatus,
  errorText,
  failedStatus,
  printerOptions,
} from "../../../web/src/setup/printers.js";

test("printer names become options: underscores shown as spaces, values untouched, order kept", () => {
  assert.deepEqual(printerOptions(["Label_Printer_2", "TestPDF", "A__B_"]), [
    { value: "Label_Printer_2", text: "Label Printer 2" },
    { value: "TestPDF", text: "TestPDF" },
    { value: "A__B_", text: "A  B " },
  ]);
  // Entries that are not non-empty text are left out; markup in a name stays text for the caller.
  assert.deepEqual(printerOptions(["", 5, null, "<img src=x onerror=alert(1)>"]), [
    { value: "<img src=x onerror=alert(1)>", text: "<img src=x onerror=alert(1)>" },
  ]);
});

test("no printers, or an answer that is not a list, is a failure", () => {
  for (const result of [[], null, undefined, "TestPDF", { 0: "TestPDF", length: 1 }]) {
    assert.throws(() => printerOptions(result), { message: NO_PRINTERS }, JSON.stringify(result));
  }
  assert.equal(NO_PRINTERS, "No installed printers were returned");
});

test("the remembered printer, else the default printer, else the first", () => {
  assert.equal(DEFAULT_PRINTER, "Rollo_X1040");
  const cases = [
    [["A", "Rollo_X1040", "B"], "B", "B"],
    [["A", "Rollo_X1040", "B"], "Gone_Printer", "Rollo_X1040"],
    [["A", "B"], "Gone_Printer", "A"],
    [["A", "Rollo_X1040"], null, "Rollo_X1040"],
    [["A", "B"], null, "A"],
    // Exactly that name: no match by the shown text or by case.
    [["Label_Printer_2", "Z"], "Label Printer 2", "Label_Printer_2"],
    [["rollo_x1040", "Z"], "ROLLO_X1040", "rollo_x1040"],
  ];
  for (const [names, preference, expected] of cases) {
    assert.equal(choosePrinter(names, preference), expected, `${names} / ${preference}`);
  }
});

test("status lines and error texts", () => {
  assert.equal(detectedStatus(3), "3 installed printer(s) detected. No print job sent.");
  assert.equal(
    failedStatus("No installed printers were returned"),
    "Could not read installed printers: No installed printers were returned. Printing remains disabled.",
  );
  assert.equal(errorText("cupsEnumDests failed (IPP status 0x0500)"), "cupsEnumDests failed (IPP status 0x0500)");
  assert.equal(errorText(new Error("bridge went away")), "bridge went away");
  assert.equal(errorText(42), "42");
});
