// The label form and the HTML mock in Chromium: handlers, size switching, logo limits, reset, hostile
// names and a full local storage.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openPage, usePageSuite } from "./harness.mjs";
import { installNativeStandIn } from "./native-stand-in.mjs";

const suite = usePageSuite({ before, after });
const HOSTILE = '<img src=x onerror="window.injected=1">';

// Opens the page with the given local storage (key → text) in place before its scripts run.
// The queue stays loading unless `jobs` are given, so the label shows its placeholders.
async function showPage(t, storage = {}, { jobs, encoder = false } = {}) {
  const opened = await openPage(suite.browser);
  t.after(() => opened.context.close());
  const { page } = opened;
  opened.native = await installNativeStandIn(page, {
    list_printers: () => ["Rollo_X1040"],
    chrome_pairing_verified: () => false,
    native_queue_load: () =>
      jobs ? { exists: true, revision: 1, jobs, backupExists: false } : new Promise(() => {}),
    native_queue_save: ({ expectedRevision }) => expectedRevision + 1,
  });
  // No JPEG encoder: every raster preview fails, so the mock is what shows, whatever the raster code does.
  if (!encoder) {
    await page.addInitScript(() => {
      const proto = HTMLCanvasElement.prototype;
      proto.realToDataURL = proto.toDataURL;
      proto.toDataURL = () => {
        throw new Error("no encoder in this test");
      };
      proto.toBlob = () => {
        throw new Error("no encoder in this test");
      };
    });
  }
  opened.dialogs = [];
  opened.answer = true;
  page.on("dialog", (dialog) => {
    opened.dialogs.push({ type: dialog.type(), message: dialog.message() });
    return dialog.type() === "confirm" && !opened.answer ? dialog.dismiss() : dialog.accept();
  });
  opened.previewFailures = [];
  page.on("console", (m) => {
    if (m.text().startsWith("Label preview failed:")) opened.previewFailures.push(m.text());
  });
  await page.goto(suite.server.url);
  if (Object.keys(storage).length > 0) {
    await page.evaluate((items) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
    await page.reload();
  }
  await page.waitForFunction(() => document.getElementById("page-style").textContent !== "");
  return opened;
}

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const record = async (page, size) => JSON.parse(await stored(page, `qvw-design-v1-${size}`));

// What the mock shows: its class, children order, line texts and visibility, logo, size.
function mock(page) {
  return page.evaluate(() => {
    const paper = document.getElementById("paper");
    const line = (id) => {
      const el = document.getElementById(id);
      return { text: el.textContent, hidden: el.hidden, children: el.children.length, px: parseFloat(el.style.fontSize) };
    };
    const logo = document.getElementById("logo-preview");
    return {
      className: paper.className,
      order: [...paper.children].map((el) => el.id || el.className),
      width: paper.style.width,
      height: paper.style.height,
      padding: paper.style.padding,
      company: line("brand-preview"),
      buyer: line("buyer-preview"),
      item: line("item-preview"),
      time: line("sale-time-preview"),
      logo: { hidden: logo.hidden, src: logo.getAttribute("src") },
      footer: paper.querySelector(".tovik-brand").textContent,
      pageStyle: document.getElementById("page-style").textContent,
      saveStatus: document.getElementById("save-status").textContent,
    };
  });
}

async function form(page) {
  return page.evaluate(() => ({
    size: document.getElementById("size").value,
    layout: document.getElementById("layout").value,
    company: document.getElementById("company").value,
    showCompany: document.getElementById("show-company").checked,
    showItem: document.getElementById("show-item").checked,
    width: document.getElementById("width").value,
    height: document.getElementById("height").value,
    customHidden: document.getElementById("custom-controls").hidden,
  }));
}

test("fresh storage: 2x1, QUORVANE, split, the placeholders, and the mock showing while the raster fails", async (t) => {
  const { page, previewFailures } = await showPage(t);
  assert.deepEqual(await form(page), {
    size: "2x1", layout: "split", company: "QUORVANE", showCompany: true, showItem: true, width: "2.5", height: "1.5", customHidden: true,
  });
  const m = await mock(page);
  assert.equal(m.className, "layout-split");
  assert.deepEqual(m.order, ["label-info", "logo-preview", "tovik-brand"]);
  assert.deepEqual([m.width, m.height, m.padding], ["300px", "150px", "13.5px"]);
  assert.deepEqual([m.company.text, m.buyer.text, m.item.text, m.time.text],
    ["QUORVANE", "Waiting for sale", "Simulate a sale to begin", "Time unavailable"]);
  assert.deepEqual(m.logo, { hidden: true, src: null });
  assert.equal(m.pageStyle, "@page{size:2in 1in;margin:0}");
  assert.ok(m.footer.length > 0);
  assert.equal(m.saveStatus, "");
  // Nothing is written until the user changes something.
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  await page.waitForFunction(() => !document.getElementById("preview-area").classList.contains("has-raster"));
  assert.ok(previewFailures.length >= 1);
  assert.equal(await page.isVisible("#paper"), true);
  assert.equal(await page.isVisible("#raster-label"), false);
});

test("hostile company, buyer and item texts are shown as text, typed or stored", async (t) => {
  const job = { id: "1234567890", buyer: HOSTILE, item: `${HOSTILE} & <b>bold</b>`, status: "pending", createdAt: 1793598374172 };
  const { page } = await showPage(t, { "qvw-design-v1-2x1": JSON.stringify({ company: HOSTILE }) }, { jobs: [job] });
  const shown = (await mock(page)).company;
  assert.deepEqual([shown.text, shown.children], [HOSTILE, 0]);
  // The queue renders the label again once it has loaded: the job's texts exactly as they are.
  await page.waitForFunction((buyer) => document.getElementById("buyer-preview").textContent === buyer, HOSTILE);
  const m = await mock(page);
  assert.deepEqual([m.buyer.text, m.buyer.children, m.item.text, m.item.children], [HOSTILE, 0, job.item, 0]);
  assert.notEqual(m.time.text, "Time unavailable");
  assert.equal(await page.inputValue("#company"), HOSTILE);

  const typed = `${HOSTILE}<script>window.injected=2</script>`.slice(0, 60);
  await page.fill("#company", typed);
  const after = await mock(page);
  assert.equal(after.company.text, typed);
  assert.equal(after.company.children, 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#paper img").length), 1, "only the logo image");
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.injected), undefined);
});

test("the company field renders on input and saves on change; check boxes and layout render and save", async (t) => {
  const { page } = await showPage(t);
  await page.fill("#company", "Acme");
  assert.equal((await mock(page)).company.text, "Acme");
  assert.equal(await stored(page, "qvw-design-v1-2x1"), null, "typing alone does not save");
  await page.dispatchEvent("#company", "change");
  assert.equal((await record(page, "2x1")).company, "Acme");
  assert.equal((await mock(page)).saveStatus, "Saved design for 2 × 1 in — default");

  await page.fill("#company", "");
  assert.equal((await mock(page)).company.text, "YOUR COMPANY");

  await page.uncheck("#show-company");
  await page.uncheck("#show-item");
  let m = await mock(page);
  assert.equal(m.company.hidden, true);
  assert.equal(m.item.hidden, true);
  assert.deepEqual(await record(page, "2x1"), {
    company: "", logo: "", showCompany: false, showItem: false, showOrder: false, fontScale: 1, layout: "split", width: 2.5, height: 1.5,
  });
  assert.equal(await stored(page, "qvw-design-v1-2x1").then((s) => s.startsWith('{"company":"","logo":""')), true);

  for (const [layout, order] of [
    ["stacked", ["logo-preview", "label-info", "tovik-brand"]],
    ["compact", ["label-info", "logo-preview", "tovik-brand"]],
    ["split", ["label-info", "logo-preview", "tovik-brand"]],
  ]) {
    await page.selectOption("#layout", layout);
    m = await mock(page);
    assert.equal(m.className, `layout-${layout}`);
    assert.deepEqual(m.order, order, layout);
    assert.equal((await record(page, "2x1")).layout, layout);
  }
});

test("size switching saves the size left, remembers the new one, and takes the branding from 2x1", async (t) => {
  const { page } = await showPage(t, {
    "qvw-design-v1-2x1": JSON.stringify({ company: "Brand Co", showCompany: true, layout: "compact" }),
    "qvw-design-v1-4x6": JSON.stringify({ company: "Own", showCompany: false, layout: "stacked", showItem: false, extra: "kept" }),
  });
  assert.equal((await mock(page)).className, "layout-compact");
  await page.uncheck("#show-item");
  await page.selectOption("#size", "4x6");
  // The design left behind was saved under its own key; the status it wrote was cleared by the switch.
  assert.equal((await record(page, "2x1")).showItem, false);
  assert.equal(await stored(page, "tovik-label-last-size"), "4x6");
  assert.deepEqual(await form(page), {
    size: "4x6", layout: "stacked", company: "Brand Co", showCompany: true, showItem: false, width: "2.5", height: "1.5", customHidden: true,
  });
  let m = await mock(page);
  assert.equal(m.saveStatus, "");
  assert.equal(m.className, "layout-stacked");
  assert.equal(m.pageStyle, "@page{size:4in 6in;margin:0}");
  assert.equal(m.height, "260px");

  // Buyer factor: 0.28 above a shorter side of 1.25 in, 0.21 at it.
  await page.selectOption("#size", "3x2");
  m = await mock(page);
  assert.ok(Math.abs(m.buyer.px - Math.min(38, 130 * 0.28)) < 1e-3, String(m.buyer.px));
  assert.equal((await record(page, "4x6")).extra, "kept");
  await page.selectOption("#size", "2.25x1.25");
  m = await mock(page);
  const s = Math.min(150, Math.max(280, await page.evaluate(() => document.getElementById("preview-area").clientWidth) - 36) / 2.25, 260 / 1.25);
  assert.equal(m.pageStyle, "@page{size:2.25in 1.25in;margin:0}");
  assert.ok(m.buyer.px <= s * 0.21 + 1e-9 && m.buyer.px >= 10);

  // Custom: the fields show, typing stores the number, renders and saves; bad values fall back and clamp.
  await page.selectOption("#size", "custom");
  assert.equal((await form(page)).customHidden, false);
  await page.fill("#width", "3");
  assert.equal((await record(page, "custom")).width, 3);
  assert.equal((await mock(page)).pageStyle, "@page{size:3in 1.5in;margin:0}");
  await page.fill("#width", "100");
  assert.equal((await mock(page)).pageStyle, "@page{size:8in 1.5in;margin:0}");
  await page.fill("#height", "0.1");
  assert.equal((await mock(page)).pageStyle, "@page{size:8in 0.5in;margin:0}");
  await page.fill("#height", "");
  assert.equal((await mock(page)).pageStyle, "@page{size:8in 1.5in;margin:0}");

  // A restart comes back to the last size with its design.
  await page.reload();
  await page.waitForFunction(() => document.getElementById("page-style").textContent !== "");
  assert.equal((await form(page)).size, "custom");
  assert.equal((await mock(page)).pageStyle, "@page{size:8in 1.5in;margin:0}");
});

test("a branding edit on another size survives switching and shows on every size; other edits stay the size's own", async (t) => {
  const { page } = await showPage(t);
  await page.selectOption("#size", "4x6");
  await page.fill("#company", "Edited on 4x6");
  await page.dispatchEvent("#company", "change");
  await page.selectOption("#layout", "stacked");
  for (const [size, layout] of [["2x1", "split"], ["3x2", "split"], ["4x6", "stacked"]]) {
    await page.selectOption("#size", size);
    assert.deepEqual([(await form(page)).company, (await form(page)).layout], ["Edited on 4x6", layout], size);
  }
  await page.reload();
  await page.waitForFunction(() => document.getElementById("page-style").textContent !== "");
  assert.equal((await mock(page)).company.text, "Edited on 4x6");
});

test("unknown stored size and layout: 2x1 and compact", async (t) => {
  const { page } = await showPage(t, {
    "tovik-label-last-size": "9x9",
    "qvw-design-v1-2x1": JSON.stringify({ layout: "diagonal" }),
  });
  assert.equal((await form(page)).size, "2x1");
  assert.equal((await form(page)).layout, "compact");
  assert.equal((await mock(page)).className, "layout-compact");
});

test("logo upload: PNG or JPEG up to exactly 1 MiB; anything else is refused and changes nothing", async (t) => {
  const { page, dialogs } = await showPage(t);
  const png = Buffer.from(
    await page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 40;
      c.height = 20;
      const x = c.getContext("2d");
      x.fillStyle = "#0B1F3B";
      x.fillRect(4, 4, 32, 12);
      return c.realToDataURL("image/png").split(",")[1];
    }),
    "base64",
  );
  const padded = (n) => Buffer.concat([png, Buffer.alloc(n - png.length)]);
  const refused = [
    { name: "big.png", mimeType: "image/png", buffer: padded(1024 * 1024 + 1) },
    { name: "logo.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") },
    { name: "logo.svg", mimeType: "image/svg+xml", buffer: Buffer.from("<svg/>") },
  ];
  for (const file of refused) {
    await page.setInputFiles("#logo", file);
    assert.deepEqual(dialogs.pop(), { type: "alert", message: "Use a PNG or JPG under 1 MB." }, file.name);
    assert.deepEqual((await mock(page)).logo, { hidden: true, src: null });
    assert.equal(await stored(page, "qvw-design-v1-2x1"), null);
  }

  await page.setInputFiles("#logo", { name: "logo.png", mimeType: "image/png", buffer: padded(1024 * 1024) });
  await page.waitForFunction(() => !document.getElementById("logo-preview").hidden);
  const src = (await mock(page)).logo.src;
  assert.ok(src.startsWith("data:image/png;base64,"));
  assert.equal(Buffer.from(src.split(",")[1], "base64").length, 1024 * 1024);
  assert.equal((await record(page, "2x1")).logo === src, true, "2x1 stores the logo");
  assert.deepEqual(dialogs, []);
  await page.waitForFunction(() => document.getElementById("logo-saved-status").textContent === "✓ Logo saved and loaded");

  // Every other size shows the branding logo but stores no copy of it, so visiting them all fits in storage.
  for (const size of ["3x2", "2.25x1.25", "2x2", "4x2", "4x6", "custom"]) {
    await page.selectOption("#size", size);
    assert.equal((await mock(page)).logo.src === src, true, `${size} shows the branding logo`);
    await page.uncheck("#show-item");
    assert.equal((await mock(page)).saveStatus.startsWith("Saved design for "), true, size);
    assert.equal((await record(page, size)).logo.length, 0, `${size} stores no copy of the logo`);
  }

  await page.selectOption("#size", "2x1");
  await page.click("#remove-logo");
  assert.deepEqual((await mock(page)).logo, { hidden: true, src: null });
  assert.equal((await record(page, "2x1")).logo, "");
  assert.equal(await page.inputValue("#logo"), "");
});

test("reset asks first; on yes the size gets the defaults and its record goes, nothing else is written", async (t) => {
  const design = JSON.stringify({ company: "Brand", layout: "stacked", showItem: false });
  const opened = await showPage(t, { "qvw-design-v1-2x1": design });
  const { page, dialogs } = opened;
  await page.evaluate(() => {
    document.querySelector(".advanced-tools").hidden = false;
    document.querySelector(".advanced-tools").open = true;
  });
  opened.answer = false;
  await page.click("#reset");
  assert.deepEqual(dialogs.pop(), { type: "confirm", message: "Reset this size?" });
  assert.equal(await stored(page, "qvw-design-v1-2x1"), design);
  assert.equal((await form(page)).layout, "stacked");

  opened.answer = true;
  await page.click("#reset");
  assert.deepEqual(dialogs.pop(), { type: "confirm", message: "Reset this size?" });
  assert.equal(await stored(page, "qvw-design-v1-2x1"), null);
  assert.deepEqual(await form(page), {
    size: "2x1", layout: "split", company: "QUORVANE", showCompany: true, showItem: true, width: "2.5", height: "1.5", customHidden: true,
  });
  const m = await mock(page);
  assert.equal(m.className, "layout-split");
  assert.equal(m.item.hidden, false);
});

test("a full local storage: Unable to save, the preview keeps the edit, the next save after room is made works", async (t) => {
  const { page } = await showPage(t);
  // Fill the real storage until the browser refuses.
  const filled = await page.evaluate(() => {
    let stored = 0;
    for (let size = 256 * 1024, i = 0; size >= 1 && i < 10000; i++) {
      try {
        localStorage.setItem(`filler-${i}`, "x".repeat(size));
        stored += size;
      } catch {
        size = Math.floor(size / 2);
      }
    }
    return stored;
  });
  assert.ok(filled > 1e6, `storage never filled (${filled})`);
  await page.uncheck("#show-item");
  let m = await mock(page);
  assert.equal(m.saveStatus, "Unable to save. Try a smaller logo.");
  assert.equal(m.item.hidden, true, "the preview keeps the edit");
  assert.equal(await page.isChecked("#show-item"), false);
  assert.equal(await stored(page, "qvw-design-v1-2x1"), null);

  // A size change still switches; the design left could not be stored.
  await page.selectOption("#size", "2x2");
  assert.equal((await form(page)).size, "2x2");

  await page.evaluate(() => {
    for (const key of Object.keys(localStorage)) if (key.startsWith("filler-")) localStorage.removeItem(key);
  });
  await page.selectOption("#size", "2x1");
  await page.uncheck("#show-company");
  m = await mock(page);
  assert.equal(m.saveStatus, "Saved design for 2 × 1 in — default");
  assert.equal((await record(page, "2x1")).showCompany, false);
});

test("text fits: split keeps lines on one line inside the block, other layouts wrap and fit the height", async (t) => {
  const long = "Acme Collectibles and Vintage Trading Cards";
  const { page } = await showPage(t, { "qvw-design-v1-2x1": JSON.stringify({ company: long }) });
  const fitted = () =>
    page.evaluate(() => {
      const info = document.getElementById("label-info");
      const paper = document.getElementById("paper");
      const company = document.getElementById("brand-preview");
      const pad = parseFloat(getComputedStyle(paper).paddingTop);
      return {
        px: parseFloat(company.style.fontSize),
        oneLine: company.getClientRects().length === 1 && company.offsetHeight < parseFloat(company.style.fontSize) * 1.5,
        whiteSpace: getComputedStyle(company).whiteSpace,
        blockHeight: info.scrollHeight,
        heightLimit: paper.clientHeight - 2 * pad - 15,
        widthLimit: info.clientWidth,
        measured: (() => {
          const ctx = document.createElement("canvas").getContext("2d");
          const cs = getComputedStyle(company);
          ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
          return ctx.measureText(company.textContent).width;
        })(),
      };
    });
  let f = await fitted();
  assert.equal(f.whiteSpace, "nowrap");
  assert.ok(f.px < 18, `company shrank (${f.px})`);
  assert.ok(f.px === 7 || f.measured <= f.widthLimit - 4, JSON.stringify(f));
  assert.ok(f.oneLine);

  await page.selectOption("#layout", "compact");
  await page.fill("#company", `${long} ${long} ${long}`);
  f = await fitted();
  assert.notEqual(f.whiteSpace, "nowrap");
  assert.ok(f.blockHeight <= f.heightLimit - 4 || f.px === 7, JSON.stringify(f));
});

test("a failed raster preview shows the mock again", async (t) => {
  const { page, previewFailures } = await showPage(t);
  await page.evaluate(() => document.getElementById("preview-area").classList.add("has-raster"));
  assert.equal(await page.isVisible("#paper"), false);
  const before = previewFailures.length;
  await page.fill("#company", "After");
  await page.waitForFunction(() => !document.getElementById("preview-area").classList.contains("has-raster"));
  assert.equal(await page.isVisible("#paper"), true);
  assert.equal((await mock(page)).company.text, "After");
  // Refitted once shown: the short name is not left at the hidden mock's size.
  assert.equal((await mock(page)).company.px, 18);
  assert.ok(previewFailures.length > before);
});

test("with a working raster the preview area switches to it; the hidden mock still follows every edit", async (t) => {
  const { page, previewFailures } = await showPage(t, {}, { encoder: true });
  await page.waitForFunction(() => document.getElementById("preview-area").classList.contains("has-raster"));
  const raster = await page.evaluate(() => {
    const img = document.getElementById("raster-label");
    const paper = document.getElementById("paper");
    return { src: img.src.slice(0, 23), width: img.style.width, height: img.style.height, paper: [paper.style.width, paper.style.height] };
  });
  assert.equal(raster.src, "data:image/jpeg;base64,");
  assert.deepEqual([raster.width, raster.height], raster.paper);
  assert.equal(await page.isVisible("#raster-label"), true);
  assert.equal(await page.isVisible("#paper"), false);
  await page.fill("#company", "Under the raster");
  assert.equal((await mock(page)).company.text, "Under the raster");
  assert.equal(await page.evaluate(() => document.getElementById("preview-area").classList.contains("has-raster")), true);
  assert.deepEqual(previewFailures, []);
});

test("a redraw leaves the page rule alone while the size stays, and writes it again after a size change or an outside write", async (t) => {
  const { page } = await showPage(t);
  const redraw = () =>
    page.evaluate(() => {
      const style = document.getElementById("page-style");
      const node = style.firstChild;
      window.dispatchEvent(new Event("resize"));
      return { same: style.firstChild === node, text: style.textContent };
    });
  assert.deepEqual(await redraw(), { same: true, text: "@page{size:2in 1in;margin:0}" });
  await page.fill("#company", "Typed");
  assert.equal((await mock(page)).pageStyle, "@page{size:2in 1in;margin:0}");
  await page.selectOption("#size", "4x6");
  assert.equal((await mock(page)).pageStyle, "@page{size:4in 6in;margin:0}");
  await page.evaluate(() => (document.getElementById("page-style").textContent = "@page{size:1in 1in}"));
  assert.deepEqual(await redraw(), { same: false, text: "@page{size:4in 6in;margin:0}" });
});

test("a queue that loads before the first frame: the preview ends on its newest job, mock and raster alike", async (t) => {
  const jobs = [
    { id: "2", buyer: "Newest buyer", item: "Newest lot", status: "pending", createdAt: 1_800_000_000_000 },
    { id: "1", buyer: "Older buyer", item: "Older lot", status: "pending", createdAt: 1_799_000_000_000 },
  ];
  const { page, previewFailures } = await showPage(t, {}, { jobs, encoder: true });
  await page.waitForFunction(() => document.getElementById("buyer-preview").textContent === "Newest buyer");
  await page.waitForFunction(() => document.getElementById("preview-area").classList.contains("has-raster"));
  // Every raster the page draws is a fresh canvas: the last one encoded is the one shown.
  const drawn = await page.evaluate(async () => {
    await new Promise((r) => setTimeout(r, 300));
    return { buyer: document.getElementById("buyer-preview").textContent, src: document.getElementById("raster-label").src.length > 1000 };
  });
  assert.deepEqual(drawn, { buyer: "Newest buyer", src: true });
  assert.deepEqual(previewFailures, []);
});

test("several renders in one turn: each edit shows on the mock, one raster is drawn, of the newest edit", async (t) => {
  const { page, previewFailures } = await showPage(t, {}, { encoder: true });
  await page.waitForFunction(() => document.getElementById("preview-area").classList.contains("has-raster"));
  const result = await page.evaluate(async () => {
    const drawn = [];
    const fill = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
      drawn.push(text);
      return fill.call(this, text, ...rest);
    };
    let encoded = 0;
    const encode = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function (...args) {
      encoded += 1;
      return encode.apply(this, args);
    };
    const field = document.getElementById("company");
    const mockTexts = [];
    for (const name of ["First", "Second", "Third"]) {
      field.value = name;
      field.dispatchEvent(new Event("input"));
      mockTexts.push(document.getElementById("brand-preview").textContent);
    }
    const before = document.getElementById("raster-label").src;
    await new Promise((r) => setTimeout(r, 300));
    return { mockTexts, encoded, drawn: drawn.filter((x) => ["First", "Second", "Third"].includes(x)), changed: document.getElementById("raster-label").src !== before };
  });
  assert.deepEqual(result, { mockTexts: ["First", "Second", "Third"], encoded: 1, drawn: ["Third"], changed: true });
  assert.deepEqual(previewFailures, []);
});
