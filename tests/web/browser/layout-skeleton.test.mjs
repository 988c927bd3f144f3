import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { usePageSuite } from "./harness.mjs";
import { openSetupPage, printerListReady } from "./layout-page.mjs";

const suite = usePageSuite({ before, after });

// Every element id of the static page, in document order.
const IDS = [
  "page-style",
  "tovik-account", "tovik-login", "tovik-email", "tovik-password", "tovik-show-password", "tovik-signin", "tovik-portal",
  "tovik-signedin", "tovik-user", "tovik-signout", "tovik-auth-status",
  "setup-toggle",
  "getting-started", "finish-setup",
  "size", "custom-controls", "width", "height", "layout", "company", "logo", "logo-saved-status", "remove-logo",
  "show-company", "show-item", "save-status",
  "preview-area", "raster-label", "paper", "label-info", "brand-preview", "buyer-preview", "item-preview",
  "sale-time-preview", "logo-preview", "print-test", "print", "pdf-status",
  "printer-select", "refresh-printers", "printer-status", "real-auto-print",
  "whatnot-connection-status", "chrome-pairing-status", "show-desktop-pairing", "desktop-pairing-key",
  "desktop-pairing-status", "whatnot-last-success", "whatnot-monitor-status",
  "live-selling-dashboard", "new-show", "live-orders-count", "live-printed-count", "live-pending-count", "live-errors-count",
  "toggle-order-history", "queue-status", "sales",
  "reset", "pdf", "simulate", "usage-summary", "auto-print", "import-test-json", "import-test-orders", "queue-diagnostic",
  "restore-queue-file", "restore-queue", "restore-queue-status", "clear-completed", "queue-counts",
  "historical-json", "review-historical", "historical-status", "historical-results",
];

const STATUS_REGIONS = [
  "tovik-auth-status", "logo-saved-status", "save-status", "pdf-status", "printer-status", "chrome-pairing-status",
  "desktop-pairing-status", "queue-status", "queue-diagnostic", "restore-queue-status", "historical-status",
];

// The built page as the HTML parser first sees it, before any script runs.
async function staticPage(t) {
  const { context, page } = await openSetupPage(suite, {}, { before: (p) => p.route("**/*", async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace(/<script>[\s\S]*?<\/script>/g, "");
    await route.fulfill({ response, body });
  }) });
  t.after(() => context.close());
  return page;
}

test("the skeleton: every id once, in the page's order, grid items in order", async (t) => {
  const page = await staticPage(t);
  const ids = await page.$$eval("[id]", (els) => els.map((e) => e.id));
  assert.deepEqual(ids, IDS);
  const items = await page.$$eval("main > .grid > :not(script)", (els) =>
    els.map((e) => [e.tagName.toLowerCase(), e.id || e.className, e.classList.contains("full"), e.hidden]),
  );
  assert.deepEqual(items, [
    ["section", "tovik-account", true, false],
    ["div", "full row setup-row", true, false],
    ["section", "getting-started", true, true],
    ["section", "panel settings", false, false],
    ["section", "panel preview-panel", false, false],
    ["section", "panel full printer-panel", true, false],
    ["section", "panel full whatnot-panel", true, false],
    ["section", "live-selling-dashboard", true, false],
    ["section", "panel full sales-panel", true, false],
    ["details", "advanced-tools full", true, true],
  ]);
  assert.equal(await page.$eval("main", (m) => m.querySelectorAll(":scope > *").length), 1);
  assert.equal(await page.$eval(".advanced-tools", (d) => d.open), false);
  for (const id of STATUS_REGIONS) {
    assert.deepEqual(
      await page.$eval(`#${id}`, (el) => [el.getAttribute("role"), el.getAttribute("aria-live")]),
      ["status", "polite"],
      id,
    );
  }
});

test("static texts, options and attributes", async (t) => {
  const page = await staticPage(t);
  const text = (selector) => page.$eval(selector, (el) => el.textContent.replace(/\s+/g, " ").trim());
  const expected = {
    "#tovik-account h2": "Account",
    "label[for=tovik-email]": "Email address",
    "label[for=tovik-password]": "Password",
    "#tovik-signin": "Sign In",
    "#tovik-portal": "Manage account online",
    "#tovik-signout": "Sign Out",
    ".settings h2": "Customize your label",
    "label[for=size]": "Label size",
    "label[for=width]": "Width (in)",
    "label[for=height]": "Height (in)",
    "label[for=layout]": "Label layout",
    "label[for=company]": "Company name",
    "label[for=logo]": "Company logo (PNG or JPG, under 1 MB)",
    "#remove-logo": "Remove logo",
    ".preview-heading h2": "Label preview",
    ".preview-heading p": "PDF-matched preview; label dimensions follow the selected size.",
    "#print-test": "Print Test Label",
    "#print": "Print Preview",
    ".controls p.muted": "Generate PDF saves to Downloads. Print Preview opens the print dialog. Test Label prints one 2 × 1 label.",
    ".printer-panel h2": "Printer & Auto Print",
    "label[for=printer-select]": "Label printer",
    "#printer-select": "Detecting installed printers…",
    "#refresh-printers": "Refresh Printers",
    ".printer-panel hr ~ p.muted": "Automatically print new verified orders. Your setting is remembered. Existing orders stay manual. Printing errors pause Auto Print.",
    ".whatnot-panel h2": "Whatnot",
    "#whatnot-connection-status": "Checking connection…",
    "#chrome-pairing-status": "Chrome extension pairing pending",
    ".whatnot-panel summary": "Chrome extension pairing",
    "#show-desktop-pairing": "Show desktop pairing key",
    "#whatnot-last-success": "Last successful check: —",
    "#whatnot-monitor-status": "Monitor: Checking…",
    "#live-selling-dashboard h2": "Print Activity",
    "#new-show": "New Show",
    ".grid > .sales-panel h2": "Print Queue",
    "#toggle-order-history": "View Order History",
    "#sales": "No queued sales yet.",
    ".advanced-tools > summary": "Advanced Settings & Testing",
    ".label-testing h2": "Label Testing",
    "#reset": "Reset size",
    "#pdf": "Generate PDF",
    "#simulate": "Simulate Sale",
    ".usage-panel h2": "Label usage · local prototype",
    "#usage-summary": "Loading usage…",
    ".usage-panel p.muted": "Counts accepted printer submissions, including reprints. This is not yet connected to seller accounts, billing, or your private owner dashboard.",
    ".advanced-tools .sales-panel h2": "Queue Management & Order Testing",
    ".advanced-tools .notice": "Real orders and simulations stay manual unless you explicitly enable their separate Auto Print switches. A printer submission does not prove a physical label printed.",
    "#import-test-orders": "Import simulated orders (no auto-print)",
    "#queue-diagnostic": "Checking saved queue…",
    "label[for=restore-queue-file]": "Restore saved queue (JSON backup)",
    "#restore-queue": "Restore queue (no printing)",
    "#clear-completed": "Clear tested jobs",
    "#queue-counts": "Loading queue counts…",
    ".advanced-tools h3": "Historical Whatnot order review",
    ".advanced-tools h3 + p": "Paste orders copied from Chrome. Review first; only explicitly selected NEW orders can be added to the manual print queue. Nothing prints automatically.",
    "#review-historical": "Review historical orders (no printing)",
  };
  for (const [selector, want] of Object.entries(expected)) assert.equal(await text(selector), want, selector);

  const checks = await page.$$eval("label.check", (labels) => labels.map((l) => [l.querySelector("input").id, l.textContent.trim()]));
  assert.deepEqual(checks, [
    ["tovik-show-password", "Show password"],
    ["show-company", "Show company name"],
    ["show-item", "Show item description"],
    ["real-auto-print", "Auto Print Whatnot Orders"],
    ["auto-print", "Auto-print simulated auction wins (physical labels)"],
  ]);
  const counters = await page.$$eval(".live-stat", (els) => els.map((e) => [e.children[0].textContent, e.children[1].id, e.children[1].textContent]));
  assert.deepEqual(counters, [
    ["Orders This Show", "live-orders-count", "0"],
    ["Labels Printed", "live-printed-count", "0"],
    ["Waiting to Print", "live-pending-count", "0"],
    ["Print Errors", "live-errors-count", "0"],
  ]);
  const settingsLines = await page.$$eval(".settings p.muted:not([id])", (ps) => ps.map((p) => p.textContent));
  assert.deepEqual(settingsLines, ["Text auto-fits.", "Saved on this computer."]);
  const options = (id) => page.$$eval(`#${id} option`, (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(await options("size"), [
    ["2x1", "2 × 1 in — default"], ["3x2", "3 × 2 in"], ["2.25x1.25", "2.25 × 1.25 in"], ["2x2", "2 × 2 in"],
    ["4x2", "4 × 2 in"], ["4x6", "4 × 6 in"], ["custom", "Custom size"],
  ]);
  assert.deepEqual(await options("layout"), [
    ["split", "Split — information + logo"], ["compact", "Compact — buyer first"], ["stacked", "Stacked — logo above buyer"],
  ]);
  assert.deepEqual(await options("printer-select"), [["", "Detecting installed printers…"]]);

  const attrs = (selector, names) => page.$eval(selector, (el, ns) => ns.map((n) => el.getAttribute(n)), names);
  assert.deepEqual(await attrs("#width", ["type", "min", "max", "step", "value"]), ["number", "0.5", "8", "0.25", "2.5"]);
  assert.deepEqual(await attrs("#height", ["type", "min", "max", "step", "value"]), ["number", "0.5", "8", "0.25", "1.5"]);
  assert.deepEqual(await attrs("#company", ["type", "maxlength"]), ["text", "60"]);
  assert.deepEqual(await attrs("#logo", ["type", "accept"]), ["file", "image/png,image/jpeg"]);
  assert.deepEqual(await attrs("#restore-queue-file", ["type", "accept"]), ["file", ".json,application/json"]);
  assert.deepEqual(await attrs("#tovik-email", ["type", "autocomplete"]), ["email", "username"]);
  assert.deepEqual(await attrs("#tovik-password", ["type", "autocomplete"]), ["password", "current-password"]);
  assert.deepEqual(await attrs("#tovik-portal", ["target", "rel"]), ["_blank", "noopener noreferrer"]);
  assert.deepEqual(await attrs("#import-test-json", ["rows", "placeholder"]), ["3", "Paste simulated orders from Chrome extension here"]);
  assert.deepEqual(await attrs("#historical-json", ["placeholder"]), ["Paste historical order review JSON here"]);
  assert.deepEqual(await attrs("#desktop-pairing-key", ["aria-label", "readonly", "hidden"]), ["Desktop pairing key", "", ""]);
  assert.deepEqual(await attrs("#raster-label", ["alt"]), ["Exact PDF label preview"]);
  assert.deepEqual(await attrs("#logo-preview", ["alt"]), ["Company logo"]);
  assert.deepEqual(await attrs("#paper .tovik-brand", ["aria-label"]), ["Tovik Label branding"]);
  assert.deepEqual(await attrs("#setup-toggle", ["aria-controls", "aria-expanded"]), ["getting-started", "false"]);
  assert.equal(await page.$eval("#finish-setup", (b) => b.disabled), true);
  assert.equal(await page.$eval("#tovik-signedin", (b) => b.hidden), true);
  assert.equal(await page.$eval("#custom-controls", (b) => b.hidden), true);

  // Every button is secondary but Sign In and Simulate Sale, which carry the accent colour.
  const accents = await page.$$eval("button", (bs) => bs.filter((b) => !b.classList.contains("secondary")).map((b) => b.id));
  assert.deepEqual(accents, ["tovik-signin", "simulate"]);
  const colours = await page.$$eval("#tovik-signin, #simulate, #new-show", (bs) => bs.map((b) => getComputedStyle(b).backgroundColor));
  assert.deepEqual(colours, ["rgb(255, 106, 0)", "rgb(231, 236, 244)", "rgb(255, 106, 0)"]);
});

test("six inline scripts, the Getting Started one right after its panel", async (t) => {
  const { context, page } = await openSetupPage(suite);
  t.after(() => context.close());
  const layout = await page.evaluate(() => {
    const scripts = [...document.scripts];
    const gs = document.getElementById("getting-started");
    return {
      count: scripts.length,
      inline: scripts.every((s) => !s.src && s.type === ""),
      afterPanel: gs.nextElementSibling === scripts[0],
      restAfterMain: scripts.slice(1).every((s) => s.previousElementSibling === document.querySelector("main") || s.previousElementSibling.tagName === "SCRIPT"),
    };
  });
  assert.deepEqual(layout, { count: 6, inline: true, afterPanel: true, restAfterMain: true });
});

test("the grid: two columns at 1280 px, one at 700 px; counters four, then two; hidden always wins", async (t) => {
  const measure = (page) =>
    page.evaluate(() => {
      const cols = (el) => getComputedStyle(el).gridTemplateColumns.split(" ").length;
      const settings = document.querySelector(".settings").getBoundingClientRect();
      const preview = document.querySelector(".preview-panel").getBoundingClientRect();
      return {
        grid: cols(document.querySelector(".grid")),
        counters: cols(document.querySelector(".live-stats")),
        sideBySide: Math.abs(settings.top - preview.top) < 1 && preview.left > settings.right,
        settingsWidth: Math.round(settings.width),
      };
    });
  const wide = await openSetupPage(suite, {}, { width: 1280 });
  t.after(() => wide.context.close());
  const atWide = await measure(wide.page);
  assert.deepEqual({ ...atWide, settingsWidth: atWide.settingsWidth <= 380 && atWide.settingsWidth >= 290 }, {
    grid: 2, counters: 4, sideBySide: true, settingsWidth: true,
  });
  const narrow = await openSetupPage(suite, {}, { width: 700 });
  t.after(() => narrow.context.close());
  assert.deepEqual({ ...(await measure(narrow.page)), settingsWidth: 0 }, { grid: 1, counters: 2, sideBySide: false, settingsWidth: 0 });
  const mid = await openSetupPage(suite, {}, { width: 740 });
  t.after(() => mid.context.close());
  assert.deepEqual([(await measure(mid.page)).grid, (await measure(mid.page)).counters], [1, 4]);

  const hidden = await wide.page.evaluate(() => {
    const shown = (el) => getComputedStyle(el).display;
    const row = document.querySelector(".printer-row");
    row.hidden = true;
    const result = [shown(row), shown(document.querySelector(".advanced-tools"))];
    row.hidden = false;
    return result;
  });
  assert.deepEqual(hidden, ["none", "none"]);
});

test("printing the page gives the label alone on one page of the label's size", async (t) => {
  const { context, page } = await openSetupPage(suite);
  t.after(() => context.close());
  await printerListReady(page);
  await page.evaluate(() => {
    document.querySelector(".advanced-tools").hidden = false;
    document.getElementById("page-style").textContent = "@page{size:2in 1in;margin:0}";
  });
  await page.emulateMedia({ media: "print" });
  const shown = await page.evaluate(() => {
    const visible = (el) => el.getClientRects().length > 0;
    return {
      header: visible(document.querySelector("header")),
      others: [...document.querySelectorAll(".grid > :not(.preview-panel):not(script)")].filter(visible).length,
      heading: visible(document.querySelector(".preview-heading")),
      controls: visible(document.querySelector(".controls")),
      area: getComputedStyle(document.getElementById("preview-area")).borderTopStyle,
      at: (() => { const r = document.getElementById("preview-area").getBoundingClientRect(); return [r.left, r.top]; })(),
    };
  });
  assert.deepEqual(shown, { header: false, others: 0, heading: false, controls: false, area: "none", at: [0, 0] });
  await page.emulateMedia({ media: null });

  const dir = mkdtempSync(join(tmpdir(), "layout-print-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The raster when there is one, else the mock brought to the label's size: one page either way.
  for (const raster of [true, false]) {
    await page.evaluate(async (r) => {
      if (r) {
        // A 2 x 1 raster at 300 dots per inch, as the label preview draws it.
        const canvas = Object.assign(document.createElement("canvas"), { width: 600, height: 300 });
        canvas.getContext("2d").fillRect(0, 0, 600, 300);
        const image = document.getElementById("raster-label");
        image.src = canvas.toDataURL("image/png");
        await image.decode();
      }
      document.getElementById("preview-area").classList.toggle("has-raster", r);
    }, raster);
    const pdf = join(dir, `page-${raster}.pdf`);
    writeFileSync(pdf, await page.pdf({ preferCSSPageSize: true }));
    const info = execFileSync("pdfinfo", [pdf], { encoding: "utf8" });
    assert.match(info, /^Pages:\s+1$/m, `raster ${raster}`);
    assert.match(info, /^Page size:\s+144 x 72 pts/m, `raster ${raster}`);
  }
});
