import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { usePageSuite } from "./harness.mjs";
import { openSetupPage, printerListReady, signIn, signOut } from "./layout-page.mjs";

const suite = usePageSuite({ before, after });
const MARKS = "tovik-label-onboarding-v1";

const panel = (page) =>
  page.evaluate(() => ({
    shown: !document.getElementById("getting-started").hidden,
    expanded: document.getElementById("setup-toggle").getAttribute("aria-expanded"),
    finish: !document.getElementById("finish-setup").disabled,
  }));

const testPrinted = (page) => page.evaluate(() => window.dispatchEvent(new Event("tovik-label-test-print-submitted")));
const marks = (page) =>
  page.evaluate((prefix) => Object.fromEntries(Object.entries({ ...localStorage }).filter(([k]) => k.startsWith(prefix)).sort()), MARKS);

async function settled(page, expected) {
  await page.waitForFunction(
    (want) => {
      const now = {
        shown: !document.getElementById("getting-started").hidden,
        expanded: document.getElementById("setup-toggle").getAttribute("aria-expanded"),
        finish: !document.getElementById("finish-setup").disabled,
      };
      return JSON.stringify(now) === JSON.stringify(want);
    },
    expected,
    { timeout: 5000 },
  ).catch(() => {});
  assert.deepEqual(await panel(page), expected);
}

test("the four steps and their bold runs, in the desktop app's words", async (t) => {
  const { context, page } = await openSetupPage(suite);
  t.after(() => context.close());
  const steps = await page.$$eval("#getting-started ol > li", (items) =>
    items.map((li) => [li.textContent.replace(/\s+/g, " ").trim(), [...li.querySelectorAll("strong")].map((b) => b.textContent)]),
  );
  assert.deepEqual(steps, [
    ["Sign in to Tovik Label Use your seller portal account.", ["Sign in to Tovik Label"]],
    [
      "Pair the Chrome extension Install Tovik Label Extension using the Chrome Web Store link in your seller portal. In the desktop app, go to Whatnot → Chrome extension pairing → Show desktop pairing key. Paste and save the key in the extension.",
      ["Pair the Chrome extension", "Tovik Label Extension", "Whatnot → Chrome extension pairing → Show desktop pairing key"],
    ],
    [
      "Print a test label Choose your printer under Printer & Auto Print. Click Print Test Label under Label preview and check the printed label.",
      ["Print a test label", "Printer & Auto Print", "Print Test Label", "Label preview"],
    ],
    [
      "Turn on order delivery In Chrome, open Whatnot Seller Hub → Orders. In Tovik Label Extension, turn on Send NEW orders to desktop queue. New orders will appear in Print Queue. Keep the Orders page open and Tovik Label running during your show.",
      ["Turn on order delivery", "Whatnot Seller Hub → Orders", "Tovik Label Extension", "Send NEW orders to desktop queue", "Print Queue"],
    ],
  ]);
  const closing = await page.$eval("#finish-setup", (b) => {
    const p = b.closest(".panel").querySelector(".setup-finish + p");
    return [b.textContent, p.textContent, [...p.querySelectorAll("strong")].map((s) => s.textContent)];
  });
  assert.deepEqual(closing, [
    "Finish setup",
    "Want labels to print automatically? After your test label prints correctly, turn on Auto Print Whatnot Orders in the desktop app. Existing orders stay manual.",
    ["Want labels to print automatically?", "Auto Print Whatnot Orders"],
  ]);
  assert.equal(await page.textContent("#setup-toggle"), "Setup & Connections");
  assert.equal(await page.getAttribute("#setup-toggle", "aria-controls"), "getting-started");
});

test("one seller through setup: test print, Finish setup, a reload, another seller", async (t) => {
  const { context, page } = await openSetupPage(suite);
  t.after(() => context.close());
  await settled(page, { shown: true, expanded: "true", finish: false });
  await printerListReady(page);

  // Signed out, a test print leaves no mark and changes nothing.
  await testPrinted(page);
  assert.deepEqual(await marks(page), {});

  await signIn(page, "Ana@Example.com");
  await settled(page, { shown: true, expanded: "true", finish: false });
  await testPrinted(page);
  assert.deepEqual(await marks(page), { [`${MARKS}:test-print:ana@example.com`]: "submitted" });
  await settled(page, { shown: true, expanded: "true", finish: true });

  await page.click("#finish-setup");
  assert.deepEqual(await marks(page), {
    [`${MARKS}:finished:ana@example.com`]: "complete",
    [`${MARKS}:test-print:ana@example.com`]: "submitted",
  });
  await settled(page, { shown: false, expanded: "false", finish: true });

  // The next start: shown while nobody is signed in, hidden once Ana's sign-in is back.
  await page.reload();
  await settled(page, { shown: true, expanded: "true", finish: false });
  await printerListReady(page);
  await signIn(page, "ana@example.com");
  await settled(page, { shown: false, expanded: "false", finish: true });
  // Setup & Connections still opens it, and closes it again.
  await page.click("#setup-toggle");
  await settled(page, { shown: true, expanded: "true", finish: true });
  await page.click("#setup-toggle");
  await settled(page, { shown: false, expanded: "false", finish: true });

  // Another seller on the same computer starts with marks of their own.
  await page.reload();
  await printerListReady(page);
  await signIn(page, "bo@example.com");
  await settled(page, { shown: true, expanded: "true", finish: false });
  // Signing out keeps the user line, so the seller is still Bo.
  await signOut(page);
  await settled(page, { shown: true, expanded: "true", finish: false });
  await testPrinted(page);
  assert.equal(Object.keys(await marks(page)).some((k) => k.endsWith("bo@example.com")), false);
});

test("Finish setup waits for a ready printer; a refresh is looked at a second later", async (t) => {
  const storage = { [`${MARKS}:test-print:ana@example.com`]: "submitted" };
  const { context, page, native } = await openSetupPage(suite, { list_printers: () => { throw "scheduler not running"; } }, { storage });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("printer-status").textContent.includes("Printing remains disabled"));
  await signIn(page, "ana@example.com");
  await settled(page, { shown: true, expanded: "true", finish: false });

  native.commands.list_printers = () => ["TestPDF"];
  await page.click("#refresh-printers");
  await printerListReady(page);
  const started = Date.now();
  await page.waitForFunction(() => !document.getElementById("finish-setup").disabled, null, { timeout: 3000 });
  assert.ok(Date.now() - started >= 700, "update runs about 1000 ms after the click");
});

test("a test-print mark that cannot be stored leaves Finish setup disabled", async (t) => {
  const { context, page } = await openSetupPage(suite, {}, {
    before: (p) =>
      p.addInitScript(() => {
        Storage.prototype.setItem = () => {
          throw new DOMException("quota", "QuotaExceededError");
        };
      }),
  });
  t.after(() => context.close());
  await printerListReady(page);
  await signIn(page, "ana@example.com");
  await testPrinted(page);
  await settled(page, { shown: true, expanded: "true", finish: false });
  // Disabled: the click is ignored.
  await page.evaluate(() => document.getElementById("finish-setup").click());
  await settled(page, { shown: true, expanded: "true", finish: false });
});
