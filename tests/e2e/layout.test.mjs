// The page's frame and setup panels on the real program in WebKitGTK: the grid at two window widths,
// the printer list from the real CUPS queues, the pairing key from its file, a printer choice that
// survives closing the window at once, and screenshots of the whole page for a look.
//   TOVIK_SCREENSHOTS=<dir>  also writes layout-1280.png and layout-700.png there (xvfb-run -s "-screen 0 1400x4000x24")
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Session, closeProgramWindow, freshHome, waitFor } from "./harness.mjs";

// The queues scripts/start-cups sets up, as CUPS lists them here.
function cupsQueues() {
  return execFileSync("lpstat", ["-e"], { encoding: "utf8" }).split("\n").filter(Boolean);
}

async function printersListed(s) {
  await waitFor("the printer list", async () =>
    s.execute(`const l = document.getElementById("printer-select"); return !l.disabled && l.value !== "";`),
  );
}

async function resizeTo(s, width) {
  await s.cmd("POST", "/window/rect", { width, height: 900 });
  await waitFor(`a ${width} px wide page`, async () => Math.abs((await s.execute("return innerWidth")) - width) <= 16);
}

async function screenshot(s, width) {
  const dir = process.env.TOVIK_SCREENSHOTS;
  if (!dir) return;
  // As tall as the page, as far as the X screen allows (run with a tall screen for the whole page).
  const height = await s.execute("return document.documentElement.scrollHeight");
  await s.cmd("POST", "/window/rect", { width, height });
  const element = await s.cmd("POST", "/element", { using: "css selector", value: "body" });
  const png = await s.cmd("GET", `/element/${Object.values(element)[0]}/screenshot`);
  writeFileSync(join(dir, `layout-${width}.png`), Buffer.from(png, "base64"));
}

test("the panels in WebKitGTK: two grid columns at 1280 px, one at 700 px; the printers of CUPS in the list", async () => {
  const queues = cupsQueues();
  assert.ok(queues.includes("TestPDF") && queues.includes("TestZebra"), `scripts/start-cups first: ${queues}`);
  const ctx = freshHome();
  const s = await Session.start(ctx);
  try {
    await printersListed(s);
    const list = await s.execute(`const l = document.getElementById("printer-select");
      return { options: [...l.options].map((o) => [o.value, o.textContent]), value: l.value,
               status: document.getElementById("printer-status").textContent };`);
    assert.deepEqual(list.options, queues.map((q) => [q, q.replaceAll("_", " ")]));
    // Neither test queue is the default printer: the first one is chosen, and nothing is remembered.
    assert.equal(list.value, queues[0]);
    assert.equal(list.status, `${queues.length} installed printer(s) detected. No print job sent.`);
    assert.equal(await s.execute(`return localStorage.getItem("qvw-printer-preference-v1")`), null);

    const measure = `const cols = (el) => getComputedStyle(el).gridTemplateColumns.split(" ").length;
      const a = document.querySelector(".settings").getBoundingClientRect();
      const b = document.querySelector(".preview-panel").getBoundingClientRect();
      return { grid: cols(document.querySelector(".grid")), counters: cols(document.querySelector(".live-stats")),
               sideBySide: Math.abs(a.top - b.top) < 1 && b.left >= a.right,
               header: document.querySelector(".brand-logo").getBoundingClientRect().width,
               panels: [...document.querySelectorAll(".grid > .panel")].filter((p) => !p.hidden && p.getClientRects().length).length };`;
    await resizeTo(s, 1280);
    assert.deepEqual(await s.execute(measure), { grid: 2, counters: 4, sideBySide: true, header: 210, panels: 8 });
    await screenshot(s, 1280);
    await resizeTo(s, 700);
    assert.deepEqual(await s.execute(measure), { grid: 1, counters: 2, sideBySide: false, header: 210, panels: 8 });
    await screenshot(s, 700);
  } finally {
    await s.end();
  }
});

test("the pairing key shown is the one in the key file, and hiding it empties the field", async () => {
  const ctx = freshHome();
  const s = await Session.start(ctx);
  try {
    await s.execute(`document.querySelector(".whatnot-panel details").open = true;
      document.getElementById("show-desktop-pairing").click();`);
    await waitFor("the key", async () => s.execute(`return !document.getElementById("desktop-pairing-key").hidden`));
    const shown = await s.execute(`const f = document.getElementById("desktop-pairing-key");
      return { key: f.value, selected: f.value.slice(f.selectionStart, f.selectionEnd),
               status: document.getElementById("desktop-pairing-status").textContent };`);
    const file = readFileSync(join(ctx.home, ".quorvane-software", "pairing-key"), "utf8").trim();
    assert.match(file, /^[0-9a-f]{64}$/);
    assert.deepEqual(shown, { key: file, selected: file, status: "Press Ctrl+C to copy, then paste into Desktop pairing in Chrome." });
    await s.execute(`document.getElementById("show-desktop-pairing").click();`);
    assert.deepEqual(
      await s.execute(`const f = document.getElementById("desktop-pairing-key"); return [f.hidden, f.value];`),
      [true, ""],
    );
    assert.equal(await s.execute(`return document.getElementById("chrome-pairing-status").textContent`), "Chrome extension pairing pending");
  } finally {
    await s.end();
  }
});

test("a printer picked just before the window is closed is still chosen after a restart", async () => {
  const ctx = freshHome();
  const queues = cupsQueues();
  const pick = queues[queues.length - 1];
  let s = await Session.start(ctx);
  try {
    await printersListed(s);
    await s.execute(`const l = document.getElementById("printer-select");
      l.value = arguments[0]; l.dispatchEvent(new Event("change", { bubbles: true }));`, [pick]);
    await closeProgramWindow(ctx);
  } finally {
    await s.end();
  }
  s = await Session.start(ctx);
  try {
    await printersListed(s);
    assert.deepEqual(
      await s.execute(`return [localStorage.getItem("qvw-printer-preference-v1"), document.getElementById("printer-select").value]`),
      [pick, pick],
    );
  } finally {
    await s.end();
  }
});
