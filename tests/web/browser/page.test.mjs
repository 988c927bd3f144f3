import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { usePageSuite } from "./harness.mjs";
import { openSetupPage, printerListReady } from "./layout-page.mjs";

const suite = usePageSuite({ before, after });

test("the page shows the header wordmark and fetches nothing but the two files the shell serves", async (t) => {
  const { context, page, requests, errors } = await openSetupPage(suite);
  t.after(() => context.close());
  await printerListReady(page);
  await page.waitForLoadState("load");
  const header = await page.$eval("img.brand-logo", async (img) => {
    await img.decode();
    return { alt: img.alt, src: img.getAttribute("src"), width: img.naturalWidth, height: img.naturalHeight };
  });
  assert.deepEqual(header, { alt: "Tovik Label", src: "tovik-label-header.png", width: 2172, height: 724 });
  assert.equal(await page.title(), "Tovik Label");
  assert.equal(await page.textContent("header .tagline"), "Connect · Customize · Print");
  assert.deepEqual([...new Set(requests)].sort(), [`${suite.server.origin}/index.html`, `${suite.server.origin}/tovik-label-header.png`]);
  assert.deepEqual(errors.filter((e) => e.startsWith("pageerror")), []);
});

test("the command bridge carries the page's calls and answers; failures arrive as their strings, shown as text", async (t) => {
  const failure = 'list_printers failed: <b>disk</b> "full" & more';
  const { context, page, native } = await openSetupPage(suite, {
    list_printers: () => {
      throw failure;
    },
  });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("printer-status").textContent.includes("Printing remains"));
  assert.deepEqual(await page.$eval("#printer-status", (el) => [el.textContent, el.children.length]), [
    `Could not read installed printers: ${failure}. Printing remains disabled.`,
    0,
  ]);

  // A command the stand-in does not know answers with the dispatcher's text, also as a plain string.
  delete native.commands.list_printers;
  await page.click("#refresh-printers");
  await page.waitForFunction(() => document.getElementById("printer-status").textContent.includes("not found"));
  assert.equal(
    await page.textContent("#printer-status"),
    "Could not read installed printers: Command list_printers not found. Printing remains disabled.",
  );

  native.commands.list_printers = () => ["TestPDF"];
  await page.click("#refresh-printers");
  await printerListReady(page);
  assert.deepEqual(native.calls.filter((c) => c.command === "list_printers").map((c) => c.args), [{}, {}, {}]);
});
