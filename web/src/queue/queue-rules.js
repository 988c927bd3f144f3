// The queue's rules as the page applies them: the limits and job rules of the native store, checked
// here before a save would be refused (a refused save locks the queue for the rest of the run), the
// text cuts, and the sort order.

export const QUEUE_LIMIT = 1000;
export const QUEUE_FILE_LIMIT = 8_388_608; // bytes of the stored file
export const STATUSES = Object.freeze(["pending", "tested", "printing", "submitted", "failed", "uncertain"]);

export function isStatus(value) {
  return typeof value === "string" && STATUSES.includes(value);
}

export function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Unicode White_Space, as the store trims ids.
const WHITE_SPACE = "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const ALL_WHITE_SPACE = new RegExp(`^[${WHITE_SPACE}]*$`);

export function isBlankId(id) {
  return ALL_WHITE_SPACE.test(id);
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

// A lone surrogate would reach the store as an escape it refuses; it becomes U+FFFD here.
export function wellFormed(text) {
  if (typeof text.toWellFormed === "function") return text.toWellFormed();
  return text.replace(LONE_SURROGATE, "\uFFFD");
}

// Strings at any depth, keys included, made well-formed; other values as they are. A fresh copy.
export function wellFormedValue(value) {
  if (typeof value === "string") return wellFormed(value);
  if (Array.isArray(value)) return value.map(wellFormedValue);
  if (value !== null && typeof value === "object") {
    const copy = {};
    for (const [key, v] of Object.entries(value)) copy[wellFormed(key)] = wellFormedValue(v);
    return copy;
  }
  return value;
}

// The first `units` UTF-16 code units, one fewer when the cut would split a surrogate pair.
export function cutUnits(text, units) {
  if (text.length <= units) return text;
  let end = units;
  const last = text.charCodeAt(end - 1);
  const next = text.charCodeAt(end);
  if (last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) end -= 1;
  return text.slice(0, end);
}

export function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

// Bytes of the stored file for these jobs, with the longest possible revision.
export function storedSize(jobs) {
  return utf8Length(`{"schema_version":1,"revision":18446744073709551615,"jobs":${JSON.stringify(jobs)}}`);
}

// null when the store would take these jobs, else what breaks: "limit", "job" (id, buyer or status) or "size".
export function storeRuleBreak(jobs) {
  if (jobs.length > QUEUE_LIMIT) return "limit";
  const ids = new Set();
  for (const job of jobs) {
    if (!isPlainObject(job) || typeof job.id !== "string" || isBlankId(job.id) || ids.has(job.id)) return "job";
    if (typeof job.buyer !== "string" || !isStatus(job.status)) return "job";
    ids.add(job.id);
  }
  return storedSize(jobs) > QUEUE_FILE_LIMIT ? "size" : null;
}

// Made at the first comparison: building a collator loads the collation data (about 10 ms), which an
// empty or one-job queue never needs, and which would otherwise run before the page's first frame.
let collator = null;

function sortTime(job) {
  const t = job.createdAt;
  return typeof t === "number" && Number.isFinite(t) ? t : 0;
}

// Newest first; jobs without a time last; ties by id, numeric-aware, descending ("SIM-0102" before "SIM-0095").
export function compareJobs(a, b) {
  const byTime = sortTime(b) - sortTime(a);
  if (byTime !== 0) return byTime;
  collator ??= new Intl.Collator(undefined, { numeric: true });
  return collator.compare(String(b.id), String(a.id));
}

export function sortJobs(jobs) {
  return jobs.sort(compareJobs);
}

export function copyJobs(jobs) {
  return JSON.parse(JSON.stringify(jobs));
}

// The bridge rejects with a string; anything else is shown by its message.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
