// The label designer on the real program in WebKitGTK: a design survives closing the window, and the
// HTML mock lays out its three layouts with fitted text in the shipped engine.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Session, closeProgramWindow, freshHome, sleep, waitFor } from "./harness.mjs";

// Sets a form control the way a user does: its value, then input and change.
const EDIT = `const [id, value] = arguments;
  const el = document.getElementById(id);
  if (el.type === "checkbox") el.checked = value; else el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));`;

async function waitForLabel(s) {
  await waitFor("the label preview", async () => (await s.execute(`return document.getElementById("page-style").textContent`)) !== "");
}

test("a design change survives closing the window at once and a restart", async () => {
  const ctx = freshHome();
  let s = await Session.start(ctx);
  try {
    await waitForLabel(s);
    await s.execute(EDIT, ["size", "3x2"]);
    await s.execute(EDIT, ["company", "Kept Co"]);
    await s.execute(EDIT, ["layout", "stacked"]);
    await s.execute(EDIT, ["show-item", false]);
    assert.equal(await s.execute(`return document.getElementById("save-status").textContent`), "Saved design for 3 × 2 in");
    // Close the window the way the window manager does, right after the last change.
    await closeProgramWindow(ctx);
  } finally {
    await s.end();
  }

  s = await Session.start(ctx);
  try {
    await waitForLabel(s);
    const shown = await s.execute(`return {
      size: document.getElementById("size").value,
      company: document.getElementById("company").value,
      layout: document.getElementById("layout").value,
      showItem: document.getElementById("show-item").checked,
      paper: document.getElementById("paper").className,
      brand: document.getElementById("brand-preview").textContent,
      pageStyle: document.getElementById("page-style").textContent,
      record: JSON.parse(localStorage.getItem("qvw-design-v1-3x2")),
    }`);
    assert.deepEqual(shown, {
      size: "3x2",
      company: "Kept Co",
      layout: "stacked",
      showItem: false,
      paper: "layout-stacked",
      brand: "Kept Co",
      pageStyle: "@page{size:3in 2in;margin:0}",
      record: {
        company: "Kept Co", logo: "", showCompany: true, showItem: false, showOrder: false, fontScale: 1, layout: "stacked", width: 2.5, height: 1.5,
      },
    });
  } finally {
    await s.end();
  }
});

// Where the mock's parts sit, relative to the mock, once the raster is out of the way.
const GEOMETRY = `
  const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height, right: r.right, bottom: r.bottom }; };
  const paper = document.getElementById("paper");
  const info = document.getElementById("label-info");
  const company = document.getElementById("brand-preview");
  const lines = [...info.children].filter((el) => !el.hidden);
  const ctx = document.createElement("canvas").getContext("2d");
  const cs = getComputedStyle(company);
  ctx.font = cs.fontWeight + " " + cs.fontSize + " " + cs.fontFamily;
  return {
    visible: paper.getClientRects().length > 0,
    className: paper.className,
    direction: getComputedStyle(paper).flexDirection,
    paper: box(paper),
    info: box(info),
    logo: box(document.getElementById("logo-preview")),
    footer: box(paper.querySelector(".tovik-brand")),
    companyPx: parseFloat(company.style.fontSize),
    companyWidth: ctx.measureText(company.textContent).width,
    companyRects: company.getClientRects().length,
    infoClientWidth: info.clientWidth,
    infoScrollHeight: info.scrollHeight,
    heightLimit: paper.clientHeight - 2 * parseFloat(getComputedStyle(paper).paddingTop) - 15,
    lines: lines.length,
    areaWidth: document.getElementById("preview-area").clientWidth,
  };`;

test("the mock in its three layouts in WebKitGTK: order, logo place and fitted text", async () => {
  const ctx = freshHome();
  let s = await Session.start(ctx);
  try {
    await waitForLabel(s);
    // A logo made by the engine's own encoder, kept as the branding record's.
    await s.execute(`const c = document.createElement("canvas"); c.width = 120; c.height = 60;
      const x = c.getContext("2d"); x.fillStyle = "#0B1F3B"; x.fillRect(0, 0, 120, 60);
      localStorage.setItem("qvw-design-v1-2x1", JSON.stringify({
        company: "Acme Collectibles and Vintage Trading Cards Emporium", logo: c.toDataURL("image/png") }));`);
    await s.end();
    s = await Session.start(ctx);
    await waitForLabel(s);
    await waitFor("the logo", () => s.execute(`const l = document.getElementById("logo-preview"); return !l.hidden && l.complete && l.naturalWidth === 120`));
    // Without a JPEG encoder the raster preview fails and the mock shows in its place.
    await s.execute(`HTMLCanvasElement.prototype.toDataURL = () => { throw new Error("no encoder in this test"); };`);

    const seen = {};
    for (const layout of ["split", "compact", "stacked"]) {
      await s.execute(EDIT, ["layout", layout]);
      const g = await waitFor(`the ${layout} mock`, async () => {
        const v = await s.execute(GEOMETRY);
        return v.visible && v.className === `layout-${layout}` ? v : null;
      });
      seen[layout] = g;
      const scale = Math.min(150, Math.max(280, g.areaWidth - 36) / 2, 260);
      assert.ok(Math.abs(g.paper.w - 2 * scale) < 0.5 && Math.abs(g.paper.h - scale) < 0.5, `${layout} ${JSON.stringify(g.paper)}`);
      assert.equal(g.lines, 4, layout);
      // The footer sits inside the mock, 8 px above its bottom edge.
      assert.ok(Math.abs(g.paper.bottom - g.footer.bottom - 8) < 1.5, `${layout} footer ${JSON.stringify(g.footer)}`);
    }

    const { split, compact, stacked } = seen;
    assert.equal(split.direction, "row");
    assert.ok(split.logo.x >= split.info.right - 0.5, "split: logo right of the text");
    assert.ok(split.logo.w > 0 && split.logo.w <= 0.3 * split.paper.w + 1, JSON.stringify(split.logo));
    // One line, shrunk to the text block's width.
    assert.equal(split.companyRects, 1);
    assert.ok(split.companyPx < 18);
    assert.ok(split.companyPx === 7 || split.companyWidth <= split.infoClientWidth - 4, JSON.stringify(split));

    assert.equal(compact.direction, "column");
    assert.ok(compact.logo.y >= compact.info.bottom - 0.5, "compact: logo below the text");
    assert.equal(stacked.direction, "column");
    assert.ok(stacked.logo.bottom <= stacked.info.y + 0.5, "stacked: logo above the text");
    for (const g of [compact, stacked]) {
      assert.ok(g.infoClientWidth > split.infoClientWidth, "the text takes the mock's width");
      assert.ok(g.companyRects >= 1);
      assert.ok(g.infoScrollHeight <= g.heightLimit - 4 || g.companyPx === 7, JSON.stringify(g));
    }

    // A hostile company name stays text in the shipped engine too.
    await s.execute(EDIT, ["company", `<img src=x onerror="window.injected=1">`]);
    await sleep(300);
    assert.deepEqual(
      await s.execute(`const b = document.getElementById("brand-preview"); return [b.textContent, b.children.length, window.injected === undefined]`),
      [`<img src=x onerror="window.injected=1">`, 0, true],
    );
  } finally {
    await s.end();
  }
});
