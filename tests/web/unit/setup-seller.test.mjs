import assert from "node:assert/strict";
import test from "node:test";

import { finishedKey, gettingStartedState, sellerIdFrom, testPrintKey } from "../../../web/src/setup/seller.js";

test("seller id: the signed-in line, else the typed e-mail, else unsigned", () => {
  const cases = [
    ["Signed in as  Ana@Example.COM ", "other@example.com", "ana@example.com"],
    ["Signed in as seller", "", "seller"],
    // Only the exact prefix counts; otherwise the e-mail field decides.
    ["signed in as ana@example.com", " Bo@Example.com ", "bo@example.com"],
    ["Signed in as", "bo@example.com", "bo@example.com"],
    ["", "   ", "unsigned"],
    ["", "", "unsigned"],
    [undefined, undefined, "unsigned"],
  ];
  for (const [line, email, expected] of cases) assert.equal(sellerIdFrom(line, email), expected, `${line} / ${email}`);
});

test("marks are kept per seller", () => {
  assert.equal(testPrintKey("ana@example.com"), "tovik-label-onboarding-v1:test-print:ana@example.com");
  assert.equal(finishedKey("unsigned"), "tovik-label-onboarding-v1:finished:unsigned");
});

test("Finish setup needs all three; the panel follows the user's choice, else the finished mark", () => {
  const all = { signedIn: true, printerReady: true, testPrinted: true, finished: false, visibilityOverride: null };
  assert.equal(gettingStartedState(all).finishEnabled, true);
  for (const missing of ["signedIn", "printerReady", "testPrinted"]) {
    assert.equal(gettingStartedState({ ...all, [missing]: false }).finishEnabled, false, missing);
  }
  const shown = (finished, visibilityOverride) => gettingStartedState({ ...all, finished, visibilityOverride }).shown;
  assert.deepEqual(
    [shown(false, null), shown(true, null), shown(true, true), shown(false, false), shown(true, false)],
    [true, false, true, false, false],
  );
});
