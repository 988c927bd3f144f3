import assert from "node:assert/strict";
import test from "node:test";

import { brandingOf, brandingRecordText, defaults, isLogoDataUrl, load, recordText, storageKey } from "../../../web/src/label/settings.js";
import { layoutOf, sizeKeyOrDefault, sizes } from "../../../web/src/label/sizes.js";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const JPEG = "data:image/jpeg;base64,/9j/4AAQ";
const OTHER_PNG = "data:image/png;base64,AAAA";

// A local storage of the given records (objects are stored as their JSON, texts as they are).
function storage(records = {}) {
  const items = new Map();
  for (const [size, record] of Object.entries(records)) {
    items.set(storageKey(size), typeof record === "string" ? record : JSON.stringify(record));
  }
  const read = (key) => (items.has(key) ? items.get(key) : null);
  return { items, read };
}

test("the size table, storage key and defaults", () => {
  assert.deepEqual(
    Object.entries(sizes).map(([key, s]) => [key, s.width, s.height, s.text]),
    [
      ["2x1", 2, 1, "2 × 1 in — default"],
      ["3x2", 3, 2, "3 × 2 in"],
      ["2.25x1.25", 2.25, 1.25, "2.25 × 1.25 in"],
      ["2x2", 2, 2, "2 × 2 in"],
      ["4x2", 4, 2, "4 × 2 in"],
      ["4x6", 4, 6, "4 × 6 in"],
      ["custom", null, null, "Custom size"],
    ],
  );
  assert.equal(storageKey("2.25x1.25"), "qvw-design-v1-2.25x1.25");
  assert.equal(
    JSON.stringify(defaults()),
    '{"company":"QUORVANE","logo":"","showCompany":true,"showItem":true,"showOrder":false,"fontScale":1,"layout":"split","width":2.5,"height":1.5}',
  );
  const a = defaults();
  a.company = "changed";
  assert.equal(defaults().company, "QUORVANE", "each call gives a fresh record");
});

test("load: the branding record wins for company, logo and show-company; the layout is the size's own", () => {
  const cases = [
    ["fresh storage", {}, "4x2", {}],
    ["own record only", { "3x2": { company: "Own", logo: PNG, showCompany: false, layout: "stacked" } }, "3x2",
      { company: "Own", logo: PNG, showCompany: false, layout: "stacked" }],
    ["branding wins", { "2x1": { company: "Brand", logo: JPEG, showCompany: false, layout: "compact" },
      "3x2": { company: "Own", logo: PNG, showCompany: true, layout: "stacked" } }, "3x2",
      { company: "Brand", logo: JPEG, showCompany: false, layout: "stacked" }],
    ["an empty branding company still wins", { "2x1": { company: "" }, "4x6": { company: "Own" } }, "4x6", { company: "" }],
    ["a null branding company does not", { "2x1": { company: null, showCompany: null }, "4x6": { company: "Own", showCompany: false } },
      "4x6", { company: "Own", showCompany: false }],
    ["an empty branding logo lets the size keep its own", { "2x1": { logo: "" }, "2x2": { logo: PNG } }, "2x2", { logo: PNG }],
    ["2x1 is its own branding record", { "2x1": { company: "Brand", layout: "stacked" } }, "2x1", { company: "Brand", layout: "stacked" }],
    ["an empty layout is split", { "2x2": { layout: "" } }, "2x2", { layout: "split" }],
    ["an unknown layout is compact", { "2x2": { layout: "diagonal" } }, "2x2", { layout: "compact" }],
    ["showOrder is always false", { "2x2": { showOrder: true } }, "2x2", { showOrder: false }],
    ["a null own company gives the default", { "2x2": { company: null } }, "2x2", { company: "QUORVANE" }],
  ];
  for (const [name, records, size, expected] of cases) {
    assert.deepEqual(load(size, storage(records).read), { ...defaults(), ...expected }, name);
  }
});

test("load: a logo that is not a PNG or JPEG data address counts as no logo", () => {
  const notLogos = ["https://example.test/logo.png", "data:image/gif;base64,R0lG", "data:image/svg+xml,<svg/>",
    "DATA:IMAGE/PNG;base64,AA", "data:image/pngx;base64,AA", " data:image/png;base64,AA", 42, true, { src: PNG }];
  for (const logo of notLogos) {
    assert.equal(load("3x2", storage({ "3x2": { logo } }).read).logo, "", String(logo));
    // A bad branding logo falls through to the size's own.
    assert.equal(load("3x2", storage({ "2x1": { logo }, "3x2": { logo: PNG } }).read).logo, PNG, String(logo));
  }
  assert.equal(isLogoDataUrl(PNG) && isLogoDataUrl(JPEG) && isLogoDataUrl("data:image/png,raw"), true);
});

test("load: a record that does not parse as a JSON object gives the defaults whole", () => {
  const bad = ["{", "", "undefined", "[1,2]", "\"text\"", "42", "null"];
  for (const text of bad) {
    assert.deepEqual(load("3x2", storage({ "3x2": text, "2x1": { company: "Brand" } }).read), defaults(), `own ${text}`);
    // A damaged branding record resets every size, 2x1 included.
    assert.deepEqual(load("3x2", storage({ "3x2": { company: "Own" }, "2x1": text }).read), defaults(), `branding ${text}`);
    assert.deepEqual(load("2x1", storage({ "2x1": text }).read), defaults(), `2x1 ${text}`);
  }
  const throwing = () => {
    throw new Error("SecurityError");
  };
  assert.deepEqual(load("2x1", throwing), defaults());
});

test("load and save carry extra keys, keep the key order, and a __proto__ key stays a plain key", () => {
  const text = '{"layout":"compact","__proto__":{"polluted":true,"company":"Proto"},"extra":[1,{"a":2}],"fontScale":1.5}';
  const { read } = storage({ "4x2": text });
  const settings = load("4x2", read);
  assert.equal(Object.getPrototypeOf(settings), Object.prototype);
  assert.equal(settings.polluted, undefined);
  assert.equal({}.polluted, undefined);
  assert.equal(settings.company, "QUORVANE");
  assert.deepEqual(Object.getOwnPropertyDescriptor(settings, "__proto__").value, { polluted: true, company: "Proto" });
  assert.equal(
    recordText(settings, "4x2", read),
    '{"company":"QUORVANE","logo":"","showCompany":true,"showItem":true,"showOrder":false,"fontScale":1.5,' +
      '"layout":"compact","width":2.5,"height":1.5,"__proto__":{"polluted":true,"company":"Proto"},"extra":[1,{"a":2}]}',
  );
});

test("save: a size does not store the logo it took over from the branding record, and loads the same", () => {
  const cases = [
    // [name, records, size, edit, stored logo, loaded logo]
    ["took the branding logo", { "2x1": { logo: PNG } }, "3x2", {}, "", PNG],
    ["keeps its own logo under the branding one", { "2x1": { logo: PNG }, "3x2": { logo: JPEG } }, "3x2", {}, JPEG, PNG],
    ["a logo uploaded for the size is its own", { "2x1": { logo: PNG } }, "3x2", { logo: OTHER_PNG }, OTHER_PNG, PNG],
    ["no branding logo: the own logo is stored", { "3x2": { logo: JPEG } }, "3x2", {}, JPEG, JPEG],
    ["2x1 always stores its logo", { "2x1": { logo: PNG } }, "2x1", {}, PNG, PNG],
    ["a removed logo is stored empty", { "3x2": { logo: JPEG } }, "3x2", { logo: "" }, "", ""],
  ];
  for (const [name, records, size, edit, stored, loaded] of cases) {
    const { items, read } = storage(records);
    const settings = { ...load(size, read), ...edit };
    const text = recordText(settings, size, read);
    assert.equal(JSON.parse(text).logo, stored, name);
    items.set(storageKey(size), text);
    assert.deepEqual(load(size, read), { ...settings, logo: loaded }, name);
  }
});

test("size keys and layouts that are not ours", () => {
  for (const key of Object.keys(sizes)) assert.equal(sizeKeyOrDefault(key), key);
  for (const key of [null, undefined, "", "5x5", "__proto__", "toString", "2X1", 2]) assert.equal(sizeKeyOrDefault(key), "2x1", String(key));
  assert.deepEqual(["split", "compact", "stacked", "", null, undefined, "Split", 3].map(layoutOf),
    ["split", "compact", "stacked", "split", "split", "split", "compact", "compact"]);
});

// What save writes: the branding record first when the edit touches it, then the size's own record.
function saveInto({ items, read }, size, settings, before) {
  const branding = brandingRecordText(settings, size, read, before);
  if (branding !== null) items.set(storageKey("2x1"), branding);
  items.set(storageKey(size), recordText(settings, size, read));
  return branding;
}

test("save: a branding edit made on another size goes to the 2x1 record too, so it survives the next load", () => {
  const cases = [
    // [name, records, size, edit, expected after load of `size`, expected 2x1 after load, branding written]
    ["company typed on 3x2", { "2x1": { company: "Brand", layout: "compact", extra: 1 } }, "3x2", { company: "New" },
      { company: "New" }, { company: "New", layout: "compact", extra: 1 }, true],
    ["logo uploaded on 4x6", { "2x1": { logo: PNG } }, "4x6", { logo: JPEG }, { logo: JPEG }, { logo: JPEG }, true],
    ["logo removed on 4x6", { "2x1": { logo: PNG } }, "4x6", { logo: "" }, { logo: "" }, { logo: "" }, true],
    ["show-company off on 2x2", { "2x1": {} }, "2x2", { showCompany: false }, { showCompany: false }, { showCompany: false }, true],
    ["a layout is never branding", { "2x1": { company: "Brand" } }, "2x2", { layout: "stacked" },
      { company: "Brand", layout: "stacked" }, '{"company":"Brand"}', false],
    ["no branding record yet: one is made", {}, "3x2", { company: "Own" }, { company: "Own" }, { company: "Own" }, true],
    ["an unrelated edit does not spread the size's own logo", { "2x1": { logo: "" }, "3x2": { logo: PNG } }, "3x2",
      { showItem: false }, { logo: PNG, showItem: false }, '{"logo":""}', false],
    ["a bad logo value goes over as none", { "2x1": { logo: PNG } }, "3x2", { logo: "https://x.test/l.png" }, {}, { logo: "" }, true],
    ["a damaged branding record is left alone", { "2x1": "{oops" }, "3x2", { company: "Own" }, {}, "{oops", false],
    ["on 2x1 itself nothing extra", { "2x1": { company: "Brand" } }, "2x1", { company: "New" }, { company: "New" }, { company: "New" }, false],
  ];
  for (const [name, records, size, edit, expected, expectedBrand, written] of cases) {
    const store = storage(records);
    const loaded = load(size, store.read);
    const settings = { ...loaded, ...edit };
    assert.equal(saveInto(store, size, settings, brandingOf(loaded)) !== null, written, name);
    assert.deepEqual(load(size, store.read), { ...defaults(), ...expected }, name);
    const brand = store.read(storageKey("2x1"));
    if (expectedBrand === null || typeof expectedBrand === "string") assert.equal(brand, expectedBrand, name);
    else assert.deepEqual(JSON.parse(brand), { ...defaults(), ...expectedBrand }, name);
  }
  // The size's own record holds no copy of a logo that went to the branding record.
  const store = storage({ "2x1": { logo: PNG } });
  const loaded = load("4x6", store.read);
  saveInto(store, "4x6", { ...loaded, logo: JPEG }, brandingOf(loaded));
  assert.equal(JSON.parse(store.read(storageKey("4x6"))).logo, "");
});
