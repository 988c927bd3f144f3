import assert from "node:assert/strict";
import test from "node:test";

import { BRIDGE_UNAVAILABLE, bridgeStatusText } from "../../../web/src/bridge-status.js";

test("without a callable bridge the status says it is unavailable", async () => {
  for (const native of [undefined, null, {}, { call: "greet" }, { call: {} }]) {
    assert.equal(await bridgeStatusText(native, "x"), BRIDGE_UNAVAILABLE, JSON.stringify(native));
  }
  assert.equal(BRIDGE_UNAVAILABLE, "Native command bridge unavailable");
});

test("the status shows the greeting, or the bridge's failure as given", async () => {
  const calls = [];
  const answering = (outcome) => ({
    call(command, args) {
      calls.push([command, args]);
      return outcome();
    },
  });
  const cases = [
    [() => Promise.resolve("Hello, x! <b>hi</b>"), "Hello, x! <b>hi</b>"],
    [() => Promise.resolve({ not: "text" }), '{"not":"text"}'],
    [() => Promise.reject("command greet missing required key name"), "command greet missing required key name"],
    [() => Promise.reject(new Error("bridge went away")), "bridge went away"],
    [() => { throw "thrown before any promise"; }, "thrown before any promise"],
  ];
  for (const [outcome, expected] of cases) {
    assert.equal(await bridgeStatusText(answering(outcome), "x"), expected);
  }
  assert.deepEqual(calls, cases.map(() => ["greet", { name: "x" }]));
});
