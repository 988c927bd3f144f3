// The sale time line of a job, shared by the mock, the queue rows and the raster.
const TIME_FIELDS = ["soldAt", "saleAt", "orderCreatedAt", "createdAt"];
const FORMAT = { month: "numeric", day: "numeric", year: "2-digit", hour: "numeric", minute: "2-digit" };

// One formatter per locale and zone: building one per call costs about 0.15 ms, and the queue draws
// a time for every row.
const formatters = new Map();
function formatter(locale, timeZone) {
  const key = `${locale ?? ""}|${timeZone ?? ""}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, timeZone === undefined ? FORMAT : { ...FORMAT, timeZone });
    formatters.set(key, f);
  }
  return f;
}

// `locale` and `timeZone` are left to the web view unless given (tests pin them).
export function saleTimeText(sale, { locale, timeZone } = {}) {
  if (!sale || typeof sale !== "object") return "Time unavailable";
  const field = TIME_FIELDS.find((name) => Boolean(sale[name]));
  if (field === undefined) return "Time unavailable";
  const value = sale[field];
  if (typeof value !== "number" && typeof value !== "string") return "Time unavailable";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "Time unavailable";
  return formatter(locale, timeZone).format(date);
}
