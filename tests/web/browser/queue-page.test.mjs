// The queue client and order intake in the page, against a contract fake of the native queue store and inboxes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { createQueueNative } from "./fakes/queue-native.mjs";
import { openPage, usePageSuite } from "./harness.mjs";
import { installNativeStandIn } from "./native-stand-in.mjs";

const suite = usePageSuite({ before, after });

const order = (orderId, extra = {}) => ({ orderId, buyer: "Ann", item: "Mug", type: "sale", createdAt: 1_700_000_000_000, ...extra });
const job = (id, extra = {}) => ({ id, buyer: "B", item: "I", status: "pending", createdAt: 1_700_000_000_000, ...extra });

// Opens the page on the fake; `storage` is put into local storage before the page's scripts run.
async function openQueuePage(t, fake, { storage = {}, commands = {} } = {}) {
  const opened = await openPage(suite.browser);
  t.after(() => opened.context.close());
  const native = await installNativeStandIn(opened.page, {
    list_printers: () => [],
    chrome_pairing_verified: () => false,
    kept_session_load: () => null,
    ...fake.commands,
    ...commands,
  });
  if (Object.keys(storage).length) {
    await opened.page.goto(`${suite.server.origin}/storage-setup`);
    await opened.page.evaluate((items) => {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  await opened.page.goto(suite.server.url);
  await opened.page.waitForFunction(() => window.tovikNativeQueue || /^QUEUE SAVE FAILED/.test(document.getElementById("queue-status").textContent));
  await opened.page.evaluate(() => {
    const advanced = document.querySelector(".advanced-tools");
    advanced.hidden = false;
    advanced.open = true;
  });
  return { ...opened, native };
}

async function waitForStatus(page, pattern, id = "queue-status") {
  await page.waitForFunction(
    ([source, flags, el]) => new RegExp(source, flags).test(document.getElementById(el)?.textContent ?? ""),
    [pattern.source, pattern.flags, id],
    { timeout: 10_000 },
  );
  return page.textContent(`#${id}`);
}

const rows = (page) =>
  page.$$eval("#sales .queue-item", (els) => els.map((el) => ({
    buyer: el.querySelector("strong").textContent,
    lines: [...el.querySelectorAll("small")].map((s) => s.textContent),
    state: el.querySelector(".status").textContent,
    buttons: [...el.querySelectorAll("button")].map((b) => b.textContent),
  })));

const until = async (what, fn, ms = 10_000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

test("a fresh store gets the four built-in records and the legacy queue once, first id winning; invalid legacy data writes nothing", async (t) => {
  const legacy = JSON.stringify([{ id: "SIM-0102", buyer: "Legacy", status: "failed" }, job("L-1", { extra: { k: [1] } })]);
  const fake = createQueueNative();
  const { page, errors } = await openQueuePage(t, fake, { storage: { "qvw-print-queue-v1": legacy } });
  assert.equal(await page.textContent("#queue-status"), "Native queue ready: 5 saved order(s).");
  const firstSave = fake.journal.find((e) => e.command === "native_queue_save");
  assert.equal(firstSave.args.expectedRevision, 0);
  assert.deepEqual(firstSave.args.jobs.map((j) => j.id), ["1793598374172", "REPRINT-1793994941505-m9b1rr", "SIM-0102", "SIM-0095", "L-1"]);
  assert.equal(fake.file.jobs.find((j) => j.id === "SIM-0102").buyer, "RestartRecoveryTest");
  assert.deepEqual(fake.file.jobs.find((j) => j.id === "L-1").extra, { k: [1] });
  assert.equal(await page.evaluate(() => localStorage.getItem("qvw-print-queue-v1")), legacy);
  assert.equal(await page.textContent("#queue-counts"), "5 total · 3 pending · 2 submitted · 0 tested · 995 spaces left");
  // A reload finds the store and migrates nothing again.
  await page.reload();
  await waitForStatus(page, /^Native queue ready: 5 saved order\(s\)\.$/);
  assert.equal(fake.count("native_queue_save"), 1);
  assert.deepEqual(errors.filter((e) => !e.includes("404")), []);

  const broken = createQueueNative();
  const second = await openQueuePage(t, broken, { storage: { "qvw-print-queue-v1": "[{" } });
  assert.match(await second.page.textContent("#queue-status"),
    /^QUEUE SAVE FAILED — printing and inbox acknowledgements blocked: Legacy queue is invalid; migration stopped without changes: /);
  assert.match(await second.page.textContent("#queue-diagnostic"), /^(Native queue startup failed\. Printing disabled\. Legacy queue is invalid|Native queue initializing)/);
  assert.equal(broken.count("native_queue_save"), 0);
  await new Promise((r) => setTimeout(r, 1700));
  assert.deepEqual(broken.commandsInOrder(), ["native_queue_load"], "no drain after a failed start");
});

test("a crash during a print: after the restart the job shows as uncertain, saved before any drain", async (t) => {
  const fake = createQueueNative({ jobs: [job("SIM-0007", { simulated: true }), job("SIM-0008", { simulated: true })], revision: 4 });
  const { page } = await openQueuePage(t, fake);
  // What the print's first save leaves in the store when the program dies right after it.
  fake.file = { revision: 5, jobs: fake.file.jobs.map((j) => (j.id === "SIM-0007" ? { ...j, status: "printing", printRequestId: "x" } : j)) };
  fake.journal.length = 0;
  await page.reload();
  await page.waitForFunction(() => window.tovikNativeQueue);
  assert.deepEqual(fake.commandsInOrder().slice(0, 2), ["native_queue_load", "native_queue_save"]);
  assert.deepEqual(fake.journal[1].args.expectedRevision, 5);
  assert.deepEqual(fake.journal[1].args.jobs.map((j) => [j.id, j.status]), [["SIM-0007", "uncertain"], ["SIM-0008", "pending"]]);
  assert.equal(fake.file.revision, 6);
  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => [r.lines[1].split(" · ")[0], r.state, r.buttons]), [
    ["Order SIM-0008", "Pending", ["Preview", "Print label", "Mark tested", "Reprint"]],
    ["Order SIM-0007", "Check printer — outcome unknown", ["Preview", "Reprint"]],
  ]);
});

test("real orders are saved before they are acknowledged, and only this drain's ids are acknowledged", async (t) => {
  const fake = createQueueNative({ jobs: [], revision: 1 });
  const { page, native } = await openQueuePage(t, fake);
  const held = fake.hold("native_queue_save");
  fake.post("real", [order("12345678"), order("1234567"), order("23456789", { createdAt: null })]);
  await native.emit("tovik-label-real-orders-ready");
  await held.reached;
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(fake.count("acknowledge_real_orders"), 0, "no acknowledgement while the save is held");
  fake.post("real", [order("34567890")]); // arrives after the drain: not in this acknowledgement
  held.release();
  await waitForStatus(page, /^Received 2 NEW verified Whatnot order\(s\)\. Manual printing\.$/);
  const ack = fake.journal.find((e) => e.command === "acknowledge_real_orders");
  assert.deepEqual(ack.args, { ids: ["12345678", "23456789"] });
  const saveIndex = fake.journal.findIndex((e) => e.command === "native_queue_save" && e.value);
  assert.ok(saveIndex < fake.journal.indexOf(ack));
  assert.deepEqual(fake.file.jobs.map((j) => [j.id, j.createdAt, j.source]), [
    ["12345678", 1_700_000_000_000, "whatnot-verified-api"],
    ["23456789", null, "whatnot-verified-api"],
  ]);
  assert.equal(await page.textContent("#live-orders-count"), "2");
  await until("the late order", () => fake.inboxes.real.pending.length === 1 && fake.inboxes.real.pending[0].orderId === "1234567");
});

test("a failed acknowledgement after a good save: the order stays in the inbox and the next drain acknowledges it without a new job", async (t) => {
  const fake = createQueueNative({ jobs: [], revision: 1 });
  fake.failNext("acknowledge_real_orders", "Real order ledger full");
  fake.post("real", [order("12345678")]);
  const { page } = await openQueuePage(t, fake);
  await until("the second acknowledgement", () => fake.count("acknowledge_real_orders") === 2);
  const acks = fake.journal.filter((e) => e.command === "acknowledge_real_orders");
  assert.deepEqual(acks.map((e) => [e.args.ids, e.error ?? e.value]), [[["12345678"], "Real order ledger full"], [["12345678"], 1]]);
  assert.deepEqual(fake.file.jobs.map((j) => j.id), ["12345678"]);
  assert.equal((await rows(page)).length, 1);
  assert.deepEqual(fake.inboxes.real.pending, []);
});

test("a drain of orders that are all queued still saves before acknowledging", async (t) => {
  const fake = createQueueNative({ jobs: [job("SIM-0001", { simulated: true })], revision: 2 });
  fake.post("simulated", [order("SIM-0001", { buyer: 7 })]);
  const { page } = await openQueuePage(t, fake);
  await until("the acknowledgement", () => fake.count("acknowledge_simulated_orders") > 0);
  const commands = fake.commandsInOrder().filter((c) => c !== "drain_real_orders");
  const ackAt = commands.indexOf("acknowledge_simulated_orders");
  assert.deepEqual(commands.slice(ackAt - 2, ackAt + 1), ["drain_simulated_orders", "native_queue_save", "acknowledge_simulated_orders"]);
  assert.equal(fake.file.revision, 3);
  assert.deepEqual(fake.inboxes.simulated.pending, []);
  assert.equal((await rows(page)).length, 1);
});

test("a failed save locks the queue: the text, both switches off, nothing acknowledged or drained after it", async (t) => {
  const fake = createQueueNative({ jobs: [job("SIM-0001", { simulated: true })], revision: 1 });
  const { page } = await openQueuePage(t, fake, { storage: { "tovik-label-real-auto-print-v1": "true" } });
  await page.evaluate(() => {
    document.getElementById("auto-print").checked = true;
  });
  fake.breakStore("Cannot create temporary queue file: Is a directory (os error 21)");
  fake.post("simulated", [order("SIM-0002")]);
  fake.post("real", [order("12345678")]);
  const text = await waitForStatus(page, /^QUEUE SAVE FAILED/);
  assert.equal(text, "QUEUE SAVE FAILED — printing and inbox acknowledgements blocked: Cannot create temporary queue file: Is a directory (os error 21)");
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById("auto-print").checked,
    document.getElementById("real-auto-print").checked,
    localStorage.getItem("tovik-label-real-auto-print-v1"),
  ]), [false, false, "false"]);
  const settled = fake.journal.length;
  await new Promise((r) => setTimeout(r, 3200));
  const later = fake.journal.slice(settled).map((e) => e.command);
  assert.deepEqual(later.filter((c) => /queue|drain|acknowledge/.test(c)), []);
  assert.equal(fake.count("acknowledge_simulated_orders") + fake.count("acknowledge_real_orders"), 0);
  assert.equal(fake.inboxes.simulated.pending.length + fake.inboxes.real.pending.length, 2);
  // Row actions refuse; Simulate Sale sends nothing.
  await page.click("#sales .queue-item button:has-text('Mark tested')");
  assert.equal(await page.textContent("#queue-status"), "Queue is not ready or printer is busy.");
  await page.click("#simulate");
  assert.equal(fake.journal.length, settled + later.length);
  await until("the diagnostic line", async () => /· SAVE ERROR$/.test(await page.textContent("#queue-diagnostic")));
});

test("a full queue leaves the rest in the inbox with the queue-full text; orders before that point are kept", async (t) => {
  const jobs = Array.from({ length: 999 }, (_, i) => job(`F-${i}`, { status: "tested" }));
  const fake = createQueueNative({ jobs, revision: 9 });
  fake.post("real", [order("10000001"), order("10000002"), order("10000003")]);
  const { page } = await openQueuePage(t, fake);
  await until("the acknowledgement", () => fake.count("acknowledge_real_orders") === 1);
  assert.deepEqual(fake.journal.find((e) => e.command === "acknowledge_real_orders").args.ids, ["10000001"]);
  assert.deepEqual(fake.inboxes.real.pending.map((o) => o.orderId), ["10000002", "10000003"]);
  assert.equal(fake.file.jobs.length, 1000);
  assert.match(await page.textContent("#queue-counts"), / · 0 spaces left$/);
  // The next drains find the queue full and leave both where they are.
  await waitForStatus(page, /^REAL ORDER INBOX WAITING: Queue full; nothing discarded\.$/);
  assert.equal(fake.count("acknowledge_real_orders"), 1);
  // A simulated order meets the same limit.
  fake.post("simulated", [order("SIM-0001")]);
  await waitForStatus(page, /^QUEUE FULL: Pending test orders remain safely in the desktop inbox\. Clear space before continuing\.$/);
  assert.equal(fake.inboxes.simulated.pending.length, 1);
});

test("markup in orders, imports, reviews and backups shows as text", async (t) => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const fake = createQueueNative({ jobs: [], revision: 1 });
  fake.post("real", [order("12345678", { buyer: hostile, item: hostile })]);
  const { page } = await openQueuePage(t, fake);
  await waitForStatus(page, /^Received 1 NEW/);
  await page.fill("#import-test-json", JSON.stringify({ format: "qvw-simulated-orders-v1", orders: [order("SIM-0001", { buyer: hostile })] }));
  await page.click("#import-test-orders");
  await waitForStatus(page, /^Imported 1 simulated order\(s\)\. No automatic printing\. Duplicates skipped\.$/);
  await page.fill("#historical-json", JSON.stringify({ format: "qvw-historical-review-v1", orders: [{ ...order("4444"), buyer: hostile, price: hostile, classification: "new" }] }));
  await page.click("#review-historical");
  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => r.buyer).sort(), [hostile, hostile]);
  assert.equal(await page.$eval("#historical-results .queue-item strong", (el) => el.textContent), `${hostile} · SALE`);
  assert.equal(await page.$$eval("#sales img, #historical-results img", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("an event burst while a real drain runs gives exactly one more drain", async (t) => {
  const fake = createQueueNative({ jobs: [], revision: 1 });
  fake.post("real", [order("12345678")]);
  const held = fake.hold("drain_real_orders");
  const { native } = await openQueuePage(t, fake);
  await held.reached;
  const before = fake.count("drain_real_orders");
  for (let i = 0; i < 10; i += 1) await native.emit("tovik-label-real-orders-ready");
  held.release();
  await until("the re-run", () => fake.count("drain_real_orders") === before + 1);
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(fake.count("drain_real_orders"), before + 1);
  assert.deepEqual(fake.journal.filter((e) => e.command === "acknowledge_real_orders").map((e) => e.args.ids), [["12345678"]]);
});

test("row actions, reprint, New Show, history, Simulate Sale and Clear tested jobs", async (t) => {
  const old = Date.now() - 86_400_000;
  const fake = createQueueNative({
    jobs: [
      job("SIM-0102", { createdAt: 5, status: "submitted", cupsJobId: "P-1", cupsStatus: "completed", simulated: true }),
      job("SIM-0095", { createdAt: 5, status: "submitted", cupsJobId: "P-2", cupsStatus: "unknown" }),
      job("77777777", { createdAt: old, receivedAt: old, source: "whatnot-verified-api" }),
    ],
    revision: 3,
  });
  const { page } = await openQueuePage(t, fake, { storage: { "tovik-label-show-start-v1": "not a number" } });
  assert.deepEqual((await rows(page)).map((r) => [r.buyer, r.state]), [["B", "Pending"], ["B", "Completed"], ["B", "Printer status unknown"]]);
  await page.click("#sales .queue-item:first-child button:has-text('Mark tested')");
  await until("the save", () => fake.file.revision === 4);
  assert.equal(fake.file.jobs.find((j) => j.id === "77777777").status, "tested");
  await page.click("#sales .queue-item:first-child button:has-text('Retry')");
  await until("the save", () => fake.file.revision === 5);
  await page.click("#sales .queue-item:nth-child(2) button:has-text('Reprint')");
  await waitForStatus(page, /^Reprint copy queued for order SIM-0102\. Nothing printed automatically\.$/);
  const copy = fake.file.jobs.find((j) => j.reprint);
  assert.match(copy.id, /^REPRINT-\d+-[0-9a-z]{1,6}$/);
  assert.equal(copy.cupsJobId, undefined);
  assert.equal((await rows(page))[0].lines[1].startsWith("Order SIM-0102 · Reprint · "), true);

  // New Show: the first click only arms it.
  await page.click("#new-show");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("new-show").textContent, localStorage.getItem("tovik-label-show-start-v1")]), ["Confirm New Show", "not a number"]);
  await page.click("#new-show");
  assert.equal(await page.textContent("#new-show"), "New Show");
  // Outstanding jobs stay; the completed one from before the show moves to history.
  assert.deepEqual((await rows(page)).map((r) => r.state), ["Pending", "Pending", "Printer status unknown"]);
  await page.click("#toggle-order-history");
  assert.equal(await page.textContent("#toggle-order-history"), "Back to Print Queue");
  assert.deepEqual((await rows(page)).map((r) => r.state), ["Completed"]);
  await page.click("#toggle-order-history");

  await page.click("#simulate");
  await waitForStatus(page, /^Simulated win queued\.$/);
  const sale = fake.file.jobs.find((j) => /^\d{13}$/.test(j.id) && j.id !== "77777777");
  assert.ok(sale && sale.simulated === undefined && sale.source === undefined);

  await page.click("#clear-completed");
  assert.equal(await page.textContent("#queue-status"), "No tested jobs to clear. Nothing changed.");
  await page.click("#sales .queue-item:has-text('77777777') button:has-text('Mark tested')");
  await until("the save", () => fake.file.jobs.some((j) => j.status === "tested"));
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.click("#clear-completed");
  await waitForStatus(page, /^Cleared 1 tested job\(s\)\. Pending and submitted jobs were kept\.$/);
  assert.deepEqual(dialogs, ["Remove 1 tested simulation job(s)? Pending and submitted jobs will remain."]);
  assert.equal(fake.file.jobs.some((j) => j.id === "77777777"), false);
});

test("restore from a backup file: confirmation, printing becomes uncertain, refusals change nothing", async (t) => {
  const fake = createQueueNative({ jobs: [job("A")], revision: 1 });
  const { page } = await openQueuePage(t, fake);
  const restore = async (content, answer = true) => {
    const dialogs = [];
    const onDialog = (d) => {
      dialogs.push(d.message());
      if (answer) d.accept();
      else d.dismiss();
    };
    page.on("dialog", onDialog);
    await page.setInputFiles("#restore-queue-file", { name: "backup.json", mimeType: "application/json", buffer: Buffer.from(content) });
    await page.evaluate(() => (document.getElementById("restore-queue-status").textContent = ""));
    await page.click("#restore-queue");
    await until("the restore status", async () => (await page.textContent("#restore-queue-status")) !== "");
    page.off("dialog", onDialog);
    return { text: await page.textContent("#restore-queue-status"), dialogs };
  };
  const revision = () => fake.file.revision;
  assert.deepEqual(await restore(JSON.stringify({ schema_version: 1, revision: 1, jobs: [] })), { text: "Restore failed: Backup is not an order list", dialogs: [] });
  assert.deepEqual(await restore(JSON.stringify([job("A")])), { text: "No new orders restored.", dialogs: [] });
  assert.deepEqual(await restore(JSON.stringify([job(" \u3000")])), { text: "Restore failed: Invalid backup order", dialogs: [] });
  assert.equal((await restore("[")).text.startsWith("Restore failed: "), true);
  const backup = JSON.stringify([job("B", { status: "printing", keep: 1 }), job("B"), job("C\ud800")]);
  assert.deepEqual(await restore(backup, false), { text: "No new orders restored.", dialogs: ["Restore 2 orders to native storage? Nothing prints automatically."] });
  assert.equal(revision(), 1);
  assert.deepEqual(await restore(backup), { text: "Restored 2 order(s) into native queue. No printing.", dialogs: ["Restore 2 orders to native storage? Nothing prints automatically."] });
  assert.deepEqual(fake.file.jobs.filter((j) => j.id !== "A").map((j) => [j.id, j.status, j.keep]), [["C\ufffd", "pending", undefined], ["B", "uncertain", 1]]);
  assert.equal(await page.evaluate(() => window.tovikNativeQueue.snapshot().healthy), true);
});

test("import and historical review: all or nothing, capacity, confirmation, storage and restore at load", async (t) => {
  const fake = createQueueNative({ jobs: [job("SIM-0001", { simulated: true })], revision: 1 });
  const { page } = await openQueuePage(t, fake);
  const importText = async (value) => {
    await page.fill("#import-test-json", value);
    await page.evaluate(() => (document.getElementById("queue-status").textContent = ""));
    await page.click("#import-test-orders");
    return waitForStatus(page, /./);
  };
  const batch = (orders) => JSON.stringify({ format: "qvw-simulated-orders-v1", orders });
  assert.equal(await importText(batch([order("SIM-1000"), order("SIM-1001"), order("SIM-12")])), "Import failed: Invalid simulated order.");
  assert.equal(await importText(batch(Array.from({ length: 101 }, () => order("SIM-0001")))), "Import failed: Too many test orders.");
  assert.equal(fake.file.revision, 1);
  assert.equal(await importText(batch([order("SIM-1000", { buyer: `${"a".repeat(99)}😀` }), order("SIM-1000"), order("SIM-0001")])),
    "Imported 1 simulated order(s). No automatic printing. Duplicates skipped.");
  assert.equal(fake.file.jobs.find((j) => j.id === "SIM-1000").buyer, "a".repeat(99));
  assert.equal(await page.inputValue("#import-test-json"), "");

  const review = {
    format: "qvw-historical-review-v1",
    orders: [
      { ...order("4444"), classification: "new" }, { ...order("4444"), buyer: "repeat" }, { ...order("555") },
      { ...order("6666"), classification: "new" }, { ...order("SIM-1000") },
    ],
  };
  await page.fill("#historical-json", JSON.stringify(review));
  await page.click("#review-historical");
  assert.equal(await page.textContent("#historical-status"),
    "Showing 2 reviewed order(s). 2 marked NEW and eligible for manual selection. Nothing queued or printed. Saved on this computer.");
  const add = page.locator("#historical-results > button");
  await add.click();
  assert.equal(await page.textContent("#historical-status"), "Select NEW orders first.");
  const boxes = page.locator("#historical-results input[type=checkbox]");
  await boxes.nth(0).check();
  await add.click();
  assert.equal(await add.textContent(), "Confirm adding 1 selected order(s) — no auto-print");
  await boxes.nth(1).check(); // the second click adds what is checked then
  fake.failNext("native_queue_save", "Cannot write temporary queue file: No space left on device (os error 28)");
  await add.click();
  await waitForStatus(page, /^Native queue storage failed; nothing confirmed\.$/, "historical-status");
  assert.equal(await add.textContent(), "Confirm adding 1 selected order(s) — no auto-print", "stays armed");
  assert.equal(await page.evaluate(() => window.tovikNativeQueue.snapshot().count), 2, "the old list is back");
  assert.match(await page.textContent("#queue-status"), /^QUEUE SAVE FAILED/);

  // The review is shown again at the next load, from storage.
  await page.reload();
  await waitForStatus(page, /^Native queue ready: 2 saved order\(s\)\.$/);
  assert.equal(await page.textContent("#historical-status"),
    "Showing 2 reviewed order(s). 2 marked NEW and eligible for manual selection. Nothing queued or printed. Restored from this computer.");
  await page.evaluate(() => {
    document.querySelector(".advanced-tools").hidden = false;
    document.querySelector(".advanced-tools").open = true;
  });
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await add.click();
  await add.click();
  await waitForStatus(page, /^SUCCESS: Added 2 real order\(s\) to manual queue\./, "historical-status");
  assert.equal(await page.textContent("#queue-status"), "NEW REAL ORDER QUEUED: Ann #4444, Ann #6666. Manual printing only.");
  assert.deepEqual(fake.file.jobs.filter((j) => j.source === "whatnot-manual-review").map((j) => j.id).sort(), ["4444", "6666"]);
  assert.equal(await add.textContent(), "Add selected NEW orders to manual queue (no auto-print)");
  await add.click();
  assert.equal(await page.textContent("#historical-status"), "Selected orders are already queued. No duplicates added. Find them in the print queue below.");
});

test("the diagnostic line: counts, revision, health and a recorded unhandled rejection", async (t) => {
  const fake = createQueueNative({ jobs: [job("A"), job("B", { status: "submitted", cupsStatus: "completed", createdAt: 1 })], revision: 7 });
  const { page } = await openQueuePage(t, fake, { storage: { "tovik-label-show-start-v1": String(Date.now() + 1e9) } });
  await until("the line", async () => (await page.textContent("#queue-diagnostic")) === "NATIVE QUEUE: 2 saved; 1 displayed; revision 7 · ready");
  await page.evaluate(() => {
    Promise.reject("boom");
  });
  await until("the error", async () => (await page.textContent("#queue-diagnostic")).endsWith(" · ready · Startup error: boom"));
});
