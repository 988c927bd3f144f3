// The queue file through the page's command bridge of the real program.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Session, freshHome, waitFor } from "./harness.mjs";

test("the page saves and loads the queue, and the file holds exactly what was saved", async () => {
  const ctx = freshHome();
  const s = await Session.start(ctx);
  const file = join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero", "print-queue-v1.json");
  try {
    // The page's own queue client seeds the store at start; leave its page and its first file behind.
    await waitFor("the page's queue", async () => (await s.execute("return !!window.tovikNativeQueue")) === true);
    await s.cmd("POST", "/url", { url: "tovik://app/no-page" });
    rmSync(file);
    assert.deepEqual(await s.call("native_queue_load"), {
      ok: true, value: { exists: false, revision: 0, jobs: [], backupExists: false },
    });
    const job = { status: "pending", id: "R-1", buyer: "Ann", item: "Mug", createdAt: 1700000000000, source: "real" };
    assert.deepEqual(await s.call("native_queue_save", { jobs: [job], expectedRevision: 0 }), { ok: true, value: 1 });
    assert.equal(
      readFileSync(file, "utf8"),
      '{"schema_version":1,"revision":1,"jobs":[{"buyer":"Ann","createdAt":1700000000000,"id":"R-1","item":"Mug","source":"real","status":"pending"}]}',
    );
    const stale = await s.call("native_queue_save", { jobs: [], expectedRevision: 0 });
    assert.equal(stale.error, "Queue changed since it was read: expected revision 0, actual 1. Nothing overwritten.");
    assert.deepEqual(await s.call("native_queue_save", { jobs: [], expectedRevision: 1 }), { ok: true, value: 2 });
    const loaded = await s.call("native_queue_load");
    assert.deepEqual(loaded, { ok: true, value: { exists: true, revision: 2, jobs: [], backupExists: true } });
    // Own records keep their declared member order on the way to the page.
    const order = await s.executeAsync(`const done = arguments[0];
      window.tovikNative.call("native_queue_load").then((v) => done(Object.keys(v)));`);
    assert.deepEqual(order, ["exists", "revision", "jobs", "backupExists"]);
  } finally {
    await s.end();
  }
});
