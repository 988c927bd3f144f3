import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openPage, usePageSuite } from "./harness.mjs";
import { KEY, callsOf, openSetupPage, printerListReady } from "./layout-page.mjs";

const suite = usePageSuite({ before, after });
const HOSTILE = `<img src=x onerror="window.injected=1">`;

const printerState = (page) =>
  page.evaluate(() => {
    const list = document.getElementById("printer-select");
    return {
      options: [...list.options].map((o) => [o.value, o.textContent]),
      value: list.value,
      disabled: list.disabled,
      status: document.getElementById("printer-status").textContent,
      preference: localStorage.getItem("qvw-printer-preference-v1"),
      elements: list.querySelectorAll("*:not(option)").length,
    };
  });

test("the printer list: names shown with spaces, the remembered printer when installed, else the default, else the first", async (t) => {
  const installed = ["Label_Printer_2", "Rollo_X1040", "TestPDF"];
  const cases = [
    { stored: "TestPDF", list: installed, value: "TestPDF" },
    { stored: "Gone_Printer", list: installed, value: "Rollo_X1040" },
    { stored: "Gone_Printer", list: ["Label_Printer_2", "TestPDF"], value: "Label_Printer_2" },
    { stored: null, list: installed, value: "Rollo_X1040" },
  ];
  for (const { stored, list, value } of cases) {
    const storage = stored === null ? {} : { "qvw-printer-preference-v1": stored };
    const { context, page } = await openSetupPage(suite, { list_printers: () => list }, { storage });
    t.after(() => context.close());
    await printerListReady(page);
    const state = await printerState(page);
    assert.deepEqual(state.options, list.map((n) => [n, n.replaceAll("_", " ")]));
    assert.equal(state.value, value, JSON.stringify({ stored, list }));
    assert.equal(state.status, `${list.length} installed printer(s) detected. No print job sent.`);
    // A choice the page made itself is not remembered.
    assert.equal(state.preference, stored);
  }
});

test("picking a printer remembers its name, underscores kept; a refresh keeps the choice", async (t) => {
  const { context, page, native } = await openSetupPage(suite, {
    list_printers: () => ["Label_Printer_2", "Rollo_X1040"],
  });
  t.after(() => context.close());
  await printerListReady(page);
  await page.selectOption("#printer-select", "Label_Printer_2");
  assert.equal(await page.evaluate(() => localStorage.getItem("qvw-printer-preference-v1")), "Label_Printer_2");
  await page.click("#refresh-printers");
  await page.waitForFunction(() => document.getElementById("printer-status").textContent.startsWith("2 installed"));
  assert.equal((await printerState(page)).value, "Label_Printer_2");
  assert.equal(callsOf(native, "list_printers").length, 2);
  assert.deepEqual(callsOf(native, "list_printers").map((c) => c.args), [{}, {}]);
});

test("while detecting, and when discovery fails, the list is disabled with its message", async (t) => {
  let answer;
  const { context, page, native } = await openSetupPage(suite, {
    list_printers: () => new Promise((resolve) => (answer = resolve)),
  });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("printer-status").textContent !== "");
  assert.deepEqual(await printerState(page), {
    options: [["", "Detecting installed printers…"]],
    value: "",
    disabled: true,
    status: "Checking installed printers…",
    preference: null,
    elements: 0,
  });

  const failures = [
    [() => { throw `cupsEnumDests failed ${HOSTILE}`; }, `cupsEnumDests failed ${HOSTILE}`],
    [() => [], "No installed printers were returned"],
    [() => ({ printers: ["TestPDF"] }), "No installed printers were returned"],
  ];
  answer([]);
  for (const [handler, message] of failures) {
    native.commands.list_printers = handler;
    await page.click("#refresh-printers");
    await page.waitForFunction((m) => document.getElementById("printer-status").textContent.includes(m), message);
    const state = await printerState(page);
    assert.deepEqual(state.options, [["", "Printer discovery unavailable"]]);
    assert.equal(state.disabled, true);
    assert.equal(state.status, `Could not read installed printers: ${message}. Printing remains disabled.`);
  }
  assert.equal(await page.evaluate(() => window.injected), undefined);

  // A later refresh that works enables printing again.
  native.commands.list_printers = () => ["TestPDF"];
  await page.click("#refresh-printers");
  await printerListReady(page);
  assert.equal((await printerState(page)).status, "1 installed printer(s) detected. No print job sent.");
});

test("without a callable command bridge the setup panels say so and nothing breaks", async (t) => {
  const setups = {
    "no API object": async () => {},
    "call that is not a function": (p) => p.addInitScript(() => { window.tovikNative = { call: "list_printers" }; }),
  };
  for (const [name, setup] of Object.entries(setups)) {
    const { context, page, errors } = await openPage(suite.browser);
    t.after(() => context.close());
    await setup(page);
    await page.goto(suite.server.url);
    await page.waitForFunction(() => document.getElementById("printer-status").textContent.includes("Printing remains"));
    assert.equal(
      await page.textContent("#printer-status"),
      "Could not read installed printers: Native command bridge unavailable. Printing remains disabled.",
      name,
    );
    await page.waitForFunction(() => document.getElementById("chrome-pairing-status").textContent !== "Chrome extension pairing pending");
    assert.equal(await page.textContent("#chrome-pairing-status"), "Chrome pairing status unavailable", name);
    await page.click(".whatnot-panel summary");
    await page.click("#show-desktop-pairing");
    await page.waitForFunction(() => document.getElementById("desktop-pairing-status").textContent !== "");
    assert.equal(await page.textContent("#desktop-pairing-status"), "Could not load the pairing key. Reopen Tovik Label and try again.", name);
    assert.deepEqual(errors.filter((e) => e.startsWith("pageerror")), [], name);
  }
});

test("a hostile printer name is shown as text and still selectable by its exact name", async (t) => {
  const { context, page } = await openSetupPage(suite, { list_printers: () => [HOSTILE, "Rollo_X1040"] });
  t.after(() => context.close());
  await printerListReady(page);
  await page.selectOption("#printer-select", HOSTILE);
  const state = await printerState(page);
  assert.deepEqual(state.options[0], [HOSTILE, HOSTILE.replaceAll("_", " ")]);
  assert.equal(state.elements, 0);
  assert.equal(state.preference, HOSTILE);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(await page.locator("img[src=x]").count(), 0);
});

test("the pairing key: read anew at each showing, selected for copying, emptied when hidden", async (t) => {
  const { context, page, native } = await openSetupPage(suite);
  t.after(() => context.close());
  const view = () =>
    page.evaluate(() => {
      const field = document.getElementById("desktop-pairing-key");
      return {
        hidden: field.hidden,
        value: field.value,
        selected: field.value.slice(field.selectionStart, field.selectionEnd),
        button: document.getElementById("show-desktop-pairing").textContent,
        status: document.getElementById("desktop-pairing-status").textContent,
        name: field.getAttribute("aria-label"),
        readOnly: field.readOnly,
      };
    });
  assert.deepEqual(await view(), {
    hidden: true, value: "", selected: "", button: "Show desktop pairing key", status: "", name: "Desktop pairing key", readOnly: true,
  });
  await page.click(".whatnot-panel summary");
  for (let round = 1; round <= 2; round++) {
    await page.click("#show-desktop-pairing");
    await page.waitForFunction(() => !document.getElementById("desktop-pairing-key").hidden);
    assert.deepEqual(await view(), {
      hidden: false, value: KEY, selected: KEY, button: "Hide desktop pairing key",
      status: "Press Ctrl+C to copy, then paste into Desktop pairing in Chrome.", name: "Desktop pairing key", readOnly: true,
    });
    await page.click("#show-desktop-pairing");
    assert.deepEqual(await view(), {
      hidden: true, value: "", selected: "", button: "Show desktop pairing key", status: "", name: "Desktop pairing key", readOnly: true,
    });
    assert.equal(callsOf(native, "get_pairing_key").length, round);
  }
  // Nothing of the key is kept by the page.
  assert.equal(await page.evaluate((k) => JSON.stringify({ ...localStorage }).includes(k), KEY), false);

  const failures = [() => { throw "Pairing key file unreadable"; }, () => "", () => 42, () => null];
  for (const handler of failures) {
    native.commands.get_pairing_key = handler;
    await page.evaluate(() => { document.getElementById("desktop-pairing-status").textContent = ""; });
    await page.click("#show-desktop-pairing");
    await page.waitForFunction(() => document.getElementById("desktop-pairing-status").textContent !== "");
    const state = await view();
    assert.deepEqual(
      [state.hidden, state.value, state.button, state.status],
      [true, "", "Show desktop pairing key", "Could not load the pairing key. Reopen Tovik Label and try again."],
    );
    assert.equal(await page.isEnabled("#show-desktop-pairing"), true);
  }
});

test("pairing turns green once and stops asking; a failed check says so and the checks go on", async (t) => {
  const answers = ["fail", false, true];
  const { context, page, native } = await openSetupPage(suite, {
    chrome_pairing_verified: () => {
      const next = answers.length > 0 ? answers.shift() : true;
      if (next === "fail") throw "bridge state unavailable";
      return next;
    },
  });
  t.after(() => context.close());
  const line = () => page.evaluate(() => {
    const el = document.getElementById("chrome-pairing-status");
    return [el.textContent, getComputedStyle(el).color];
  });
  await page.waitForFunction(() => document.getElementById("chrome-pairing-status").textContent === "Chrome pairing status unavailable");
  // A later false leaves the failure text.
  while (callsOf(native, "chrome_pairing_verified").length < 2) await page.waitForTimeout(50);
  await page.waitForTimeout(100);
  assert.equal((await line())[0], "Chrome pairing status unavailable");
  await page.waitForFunction(() => document.getElementById("chrome-pairing-status").textContent === "✔ Chrome extension paired", null, { timeout: 10_000 });
  assert.deepEqual(await line(), ["✔ Chrome extension paired", "rgb(22, 128, 60)"]);
  const made = callsOf(native, "chrome_pairing_verified").length;
  assert.equal(made, 3);
  await page.waitForTimeout(3200);
  assert.equal(callsOf(native, "chrome_pairing_verified").length, made);
});

test("the order-source line names the extension and never asks for a marketplace connection", async (t) => {
  const { context, page, native } = await openSetupPage(suite);
  t.after(() => context.close());
  assert.equal(await page.textContent("#whatnot-connection-status"), "Checking connection…");
  await page.waitForFunction(() => document.getElementById("whatnot-monitor-status").hidden);
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById("whatnot-connection-status").textContent,
      getComputedStyle(document.getElementById("whatnot-connection-status")).color,
      document.getElementById("whatnot-last-success").textContent,
    ]),
    ["Order source: Chrome extension", "rgb(11, 34, 62)", "Keep Whatnot Seller Hub → Orders open in Chrome during your show."],
  );
  await page.waitForTimeout(5200);
  assert.equal(callsOf(native, "get_whatnot_connection_status").length, 0);
});

test("the logo status line follows the preview's logo image", async (t) => {
  const { context, page } = await openSetupPage(suite);
  t.after(() => context.close());
  const status = () => page.textContent("#logo-saved-status");
  await page.waitForLoadState("load");
  assert.equal(await status(), "No logo saved");
  const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
  const steps = [
    [(src) => { const i = document.getElementById("logo-preview"); i.src = src; i.hidden = false; }, "✓ Logo saved and loaded"],
    [() => { document.getElementById("logo-preview").hidden = true; }, "No logo saved"],
    [() => { document.getElementById("logo-preview").hidden = false; }, "✓ Logo saved and loaded"],
    [() => { document.getElementById("logo-preview").removeAttribute("src"); }, "No logo saved"],
  ];
  for (const [step, expected] of steps) {
    await page.evaluate(step, PNG);
    await page.waitForFunction((e) => document.getElementById("logo-saved-status").textContent === e, expected);
  }
});
