// One label design per size, kept in local storage. The 2x1 record doubles as the branding record:
// its company line, logo and show-company choice win over every other size's own.
import { DEFAULT_SIZE, layoutOf } from "./sizes.js";

export const BRANDING_SIZE = DEFAULT_SIZE;
export const LAST_SIZE_KEY = "tovik-label-last-size";

export function defaults() {
  return {
    company: "QUORVANE",
    logo: "",
    showCompany: true,
    showItem: true,
    showOrder: false,
    fontScale: 1,
    layout: "split",
    width: 2.5,
    height: 1.5,
  };
}

export function storageKey(size) {
  return "qvw-design-v1-" + size;
}

// Only PNG and JPEG data addresses are logos: anything else (a remote address, another type) would make
// the page fetch it or taint the canvas, so it counts as no logo.
export function isLogoDataUrl(value) {
  return typeof value === "string" && /^data:image\/(?:png|jpeg)[;,]/.test(value);
}

const present = (value) => value !== undefined && value !== null;

// Parses one stored record: absent → {}, a JSON object → itself, anything else (bad JSON, an array, a
// number, a read that throws) → null.
function readRecord(readItem, size) {
  let text;
  try {
    text = readItem(storageKey(size));
  } catch {
    return null;
  }
  if (text === null || text === undefined) return {};
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// The design of `size`. `readItem(key)` reads local storage (null when absent; it may throw).
export function load(size, readItem) {
  const own = readRecord(readItem, size);
  const brand = readRecord(readItem, BRANDING_SIZE);
  if (own === null || brand === null) return defaults();
  // Spread copies a "__proto__" member as a plain key; it never becomes the prototype.
  const result = { ...defaults(), ...own };
  result.company = present(brand.company) ? brand.company : present(own.company) ? own.company : defaults().company;
  result.logo = isLogoDataUrl(brand.logo) ? brand.logo : isLogoDataUrl(own.logo) ? own.logo : "";
  result.showCompany = present(brand.showCompany) ? brand.showCompany : present(own.showCompany) ? own.showCompany : true;
  result.layout = layoutOf(own.layout);
  result.showOrder = false;
  return result;
}

// The text to store for `settings` under `size`. A size other than 2x1 does not store the logo it took
// over from the branding record (each size would otherwise hold its own copy and a large logo would fill
// local storage after a few sizes); it keeps whatever logo of its own it had, which `load` ignores while
// the branding record holds one, so loading the record gives the same design.
export function recordText(settings, size, readItem) {
  if (size !== BRANDING_SIZE && isLogoDataUrl(settings.logo)) {
    const brand = readRecord(readItem, BRANDING_SIZE);
    if (brand !== null && brand.logo === settings.logo) {
      const own = readRecord(readItem, size);
      const ownLogo = own !== null && isLogoDataUrl(own.logo) ? own.logo : "";
      return JSON.stringify({ ...settings, logo: ownLogo });
    }
  }
  return JSON.stringify(settings);
}

export const BRANDING_FIELDS = Object.freeze(["company", "logo", "showCompany"]);

// The branding values of a design, to tell later which of them the user changed.
export function brandingOf(settings) {
  return Object.fromEntries(BRANDING_FIELDS.map((field) => [field, settings[field]]));
}

// A branding edit made on another size also goes to the branding record: that record wins on the next
// load, so without this the edit would be lost at the next restart or size change. Only the fields that
// changed since `before` (the values as loaded) are written, so a size's own logo never spreads to the
// others by an unrelated edit. Returns the new text of the branding record, or null when nothing needs
// writing (no change, the same values, or a damaged record, which is left as it is).
export function brandingRecordText(settings, size, readItem, before) {
  if (size === BRANDING_SIZE) return null;
  const changed = BRANDING_FIELDS.filter((field) => settings[field] !== before[field]);
  if (changed.length === 0) return null;
  let text;
  try {
    text = readItem(storageKey(BRANDING_SIZE));
  } catch {
    return null;
  }
  if (readRecord(() => text, BRANDING_SIZE) === null) return null;
  const shown = load(BRANDING_SIZE, () => text);
  const wanted = Object.fromEntries(
    changed.map((field) => [field, field === "logo" && !isLogoDataUrl(settings.logo) ? "" : settings[field]]),
  );
  if (changed.every((field) => shown[field] === wanted[field])) return null;
  return JSON.stringify({ ...shown, ...wanted });
}
