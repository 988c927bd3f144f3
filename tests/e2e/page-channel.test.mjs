// The page channel: the page's calls travel over a private socket from its web process, with
// the same answers as through the message handler.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { Session, freshHome, waitFor } from "./harness.mjs";

function children(pid) {
  try {
    return execFileSync("pgrep", ["-P", String(pid)]).toString().trim().split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

test("the page's calls go over the page channel, which page scripts cannot see, in any text and order", async () => {
  const ctx = freshHome();
  const s = await Session.start(ctx);
  try {
    await waitFor("the queue client", async () => (await s.execute("return !!window.tovikNativeQueue")) === true, 30_000);
    // The module is loaded in the page's web process.
    const program = children(s.driver.pid)[0];
    const loaded = children(program).some((pid) => {
      try {
        return readFileSync(`/proc/${pid}/maps`, "utf8").includes("libtovik-page-channel.so");
      } catch {
        return false;
      }
    });
    assert.ok(loaded, "the page channel's module in a web process of the program");
    await waitFor("the page channel", () => s.stderr.includes("[Tovik Label] Page channel open"));

    const r = await s.executeAsync(`const done = arguments[0];
      (async () => {
        const greet = (name) => window.tovikNative.call("greet", { name });
        const wide = "caf\\u00e9 \\u20ac \\ud83d\\ude00 \\u4e2d ";
        let long = "";
        while (long.length < 300000) long += wide + long.length;
        const order = [];
        // A deferred command (the keyring answers later) and quick ones after it.
        const kept = window.tovikNative.call("kept_session_load").then(() => order.push("kept"), () => order.push("kept"));
        const quick = await Promise.all(Array.from({ length: 20 }, (_, i) => greet("n" + i).then((v) => { order.push("greet"); return v; })));
        await kept;
        // Texts of every length up to 300, all at once: parts and frames end at every place.
        const sizes = await Promise.all(Array.from({ length: 300 }, (_, k) => greet("x".repeat(k))));
        done({
          sizes: sizes.every((v, k) => v === "Hello, " + "x".repeat(k) + "! Greetings from the Tovik Label desktop app."),
          hidden: typeof window.__tovikChannel + "/" + Object.getOwnPropertyNames(window).includes("__tovikChannel"),
          wide: await greet(wide),
          long: (await greet(long)) === "Hello, " + long + "! Greetings from the Tovik Label desktop app.",
          quick: quick.every((v, i) => v === "Hello, n" + i + "! Greetings from the Tovik Label desktop app."),
          // Quick calls made after a deferred one are answered before it. A warm keyring may answer
          // before all twenty have been read, so only the first is sure to pass it.
          passedDeferred: order.indexOf("kept") > 0 && order.length === 21,
          missing: await window.tovikNative.call("nope", {}).then(() => "resolved", (e) => e),
        });
      })().catch((e) => done({ error: String(e) }));`);
    assert.deepEqual(r, {
      sizes: true,
      hidden: "undefined/false",
      wide: "Hello, caf\u00e9 \u20ac \ud83d\ude00 \u4e2d ! Greetings from the Tovik Label desktop app.",
      long: true,
      quick: true,
      passedDeferred: true,
      missing: "Command nope not found",
    });
    // A new document in the same view gets the channel again.
    await s.execute("location.reload()");
    await waitFor("the queue client", async () => (await s.execute("return !!window.tovikNativeQueue")) === true, 30_000);
    assert.equal(await s.executeAsync(`const done = arguments[0];
      window.tovikNative.call("greet", { name: typeof window.__tovikChannel }).then(done, (e) => done("rejected: " + e));`),
    "Hello, undefined! Greetings from the Tovik Label desktop app.");
    assert.ok(!s.stderr.includes("Closed the page channel"), s.stderr);
  } finally {
    await s.end();
  }
});
