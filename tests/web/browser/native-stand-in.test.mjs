// The stand-in itself: later page tests rely on it behaving like the shell's bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openPage, usePageSuite } from "./harness.mjs";
import { installNativeStandIn } from "./native-stand-in.mjs";

const suite = usePageSuite({ before, after });

test("arguments and results cross as JSON text; bytes arrive as bytes", async (t) => {
  const { context, page } = await openPage(suite.browser);
  t.after(() => context.close());
  const native = await installNativeStandIn(page, {
    greet: () => "hi",
    echo: (args) => ({ args, at: new Date(0), gone: undefined }),
    size: (bytes) => bytes.length,
    nothing: () => undefined,
  });
  await page.goto(suite.server.url);
  const answers = await page.evaluate(async () => {
    const call = window.tovikNative.call;
    const fail = (p) => p.then(() => "resolved", (e) => (typeof e === "string" ? `string: ${e}` : `other: ${e}`));
    return {
      echo: await call("echo", { list: new Uint8Array([1, 2]), big: 1n === 1n, when: undefined }),
      noArgs: await call("echo"),
      bytes: await call("size", new Uint8Array([9, 8, 7]).subarray(1)),
      nothing: await call("nothing", {}),
      unknown: await fail(call("Greet", {})),
      unencodable: await fail(call("echo", { n: 1n })),
    };
  });
  assert.deepEqual(answers, {
    echo: { args: { list: { 0: 1, 1: 2 }, big: true }, at: "1970-01-01T00:00:00.000Z" },
    noArgs: { args: {}, at: "1970-01-01T00:00:00.000Z" },
    bytes: 2,
    nothing: null,
    unknown: "string: Command Greet not found",
    unencodable: "string: Do not know how to serialize a BigInt",
  });
  const sizes = native.calls.filter((c) => c.command === "size");
  assert.deepEqual(sizes.map((c) => [...c.args]), [[8, 7]]);
  assert.equal(native.calls.find((c) => c.command === "Greet").error, "Command Greet not found");
});

test("events reach each listener with a fresh payload until it unlistens", async (t) => {
  const { context, page } = await openPage(suite.browser);
  t.after(() => context.close());
  const native = await installNativeStandIn(page, { greet: () => "hi" });
  await page.goto(suite.server.url);
  await page.evaluate(async () => {
    window.got = [];
    const keep = (who) => ({ payload }) => {
      window.got.push([who, payload]);
      if (payload) payload.touched = who;
    };
    window.stopA = await window.tovikNative.on("ready", keep("a"));
    await window.tovikNative.on("ready", keep("b"));
  });
  assert.equal(await native.emit("ready", { n: 1 }), 2);
  await page.evaluate(() => window.stopA());
  assert.equal(await native.emit("ready"), 1);
  assert.equal(await native.emit("other", 5), 0);
  assert.deepEqual(await page.evaluate(() => window.got), [
    ["a", { n: 1, touched: "a" }],
    ["b", { n: 1, touched: "b" }],
    ["b", null],
  ]);
});
