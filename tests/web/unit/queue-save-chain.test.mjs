import assert from "node:assert/strict";
import { test } from "node:test";

import { createSaveChain } from "../../../web/src/queue/save-chain.js";

// A store with the native compare-and-set; each save waits until the test releases it.
function heldStore(revision = 0) {
  const store = { revision, sent: [], held: [] };
  store.save = (jobs, expected) =>
    new Promise((resolve, reject) => {
      store.sent.push({ jobs, expected });
      store.held.push(() => {
        if (expected !== store.revision) {
          reject(`Queue changed since it was read: expected revision ${expected}, actual ${store.revision}. Nothing overwritten.`);
          return;
        }
        store.revision += 1;
        resolve(store.revision);
      });
    });
  store.release = async () => {
    while (store.held.length === 0) await new Promise((r) => setImmediate(r));
    store.held.shift()();
    await new Promise((r) => setImmediate(r));
  };
  return store;
}

function chainOn(store, start = 0) {
  const state = { healthy: true, failures: [] };
  const chain = createSaveChain({
    save: store.save,
    isHealthy: () => state.healthy,
    onFailure: (e) => {
      state.healthy = false;
      state.failures.push(e);
    },
  });
  chain.revision = start;
  return { chain, state };
}

test("saves run one after another in call order, each with the revision the one before returned", async () => {
  const store = heldStore(3);
  const { chain } = chainOn(store, 3);
  const sales = [{ id: "a" }];
  const first = chain.enqueue(JSON.parse(JSON.stringify(sales)));
  sales.push({ id: "b" }); // a change while the first save waits is not in its snapshot
  const second = chain.enqueue(JSON.parse(JSON.stringify(sales)));
  const third = chain.enqueue([]);
  await new Promise((r) => setImmediate(r));
  assert.equal(store.sent.length, 1, "the second save waits for the first");
  await store.release();
  await store.release();
  await store.release();
  assert.deepEqual(await Promise.all([first, second, third]), [true, true, true]);
  assert.deepEqual(store.sent.map((s) => [s.jobs.map((j) => j.id), s.expected]), [[["a"], 3], [["a", "b"], 4], [[], 5]]);
  assert.equal(chain.revision, 6);
});

test("after a failed save nothing more is sent, also by saves queued before it; none rejects", async () => {
  const store = heldStore(0);
  const { chain, state } = chainOn(store, 7); // a stale revision: the store refuses the first save
  const steps = [chain.enqueue([{ id: "a" }]), chain.enqueue([{ id: "b" }]), chain.enqueue([{ id: "c" }])];
  await store.release();
  assert.deepEqual(await Promise.all(steps), [false, false, false]);
  assert.equal(store.sent.length, 1);
  assert.deepEqual(state.failures, ["Queue changed since it was read: expected revision 7, actual 0. Nothing overwritten."]);
  assert.equal(await chain.enqueue([]), false);
  assert.equal(store.sent.length, 1);
  assert.equal(chain.revision, 7);
});

test("a failing save or failure report never breaks the chain or rejects", async () => {
  let calls = 0;
  const chain = createSaveChain({
    save: () => {
      calls += 1;
      if (calls === 1) throw "disk full";
      return calls;
    },
    isHealthy: () => true, // a chain whose owner keeps going (the page never does; the chain must not care)
    onFailure: () => {
      throw new Error("report failed");
    },
  });
  assert.equal(await chain.enqueue([]), false);
  assert.equal(await chain.enqueue([]), true);
  assert.equal(chain.revision, 2);
});
