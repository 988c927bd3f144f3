// A contract fake of the native queue store and the two order inboxes, for page tests. Its commands go
// into the stand-in's table (installNativeStandIn(page, { ...fake.commands })), so everything still
// crosses as JSON text and failures reject with the native side's strings.
//
// Store: revision compare-and-set, the job rules and limits with their texts; a lone surrogate arrives as
// U+FFFD, as it does through the real bridge. Inboxes: drains hand out fresh copies and remove nothing;
// acknowledgements check the id forms and remove only the named orders.
// Control: fake.hold(command) → { reached, release() }; fake.failNext(command, text); fake.breakStore(text);
// fake.post(channel, orders); fake.journal lists every command with its outcome, in order.

const LIMIT = 1000;
const FILE_LIMIT = 8_388_608;
const STATUSES = ["pending", "printing", "submitted", "uncertain", "tested", "failed"];
const WHITE_SPACE = /^[\u0009-\u000D\u0020\u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]*$/;
const ID_FORM = { real: /^\d{8,20}$/, simulated: /^SIM-\d{4,26}$/ };
const ACK_TEXT = { real: "Invalid real order acknowledgement", simulated: "Invalid acknowledgement" };

const copy = (value) => JSON.parse(JSON.stringify(value));
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

const LONE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

function wellFormed(value) {
  if (typeof value === "string") return value.replace(LONE, "\uFFFD");
  if (Array.isArray(value)) return value.map(wellFormed);
  if (isObject(value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [wellFormed(k), wellFormed(v)]));
  return value;
}

function sortedKeys(value) {
  if (Array.isArray(value)) return value.map(sortedKeys);
  if (isObject(value)) {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = sortedKeys(value[key]);
    return out;
  }
  return value;
}

export function jobRuleBreak(jobs) {
  if (jobs.length > LIMIT) return `Queue limit exceeded (${LIMIT} jobs)`;
  const ids = new Set();
  for (const [i, job] of jobs.entries()) {
    if (!isObject(job) || typeof job.id !== "string") return `Job ${i} is missing string id`;
    if (WHITE_SPACE.test(job.id) || ids.has(job.id)) return `Job ${i} has an empty or duplicate id`;
    ids.add(job.id);
    if (typeof job.buyer !== "string") return `Job ${i} is missing buyer`;
    if (!STATUSES.includes(job.status)) return `Job ${i} has an unrecognized status`;
  }
  return null;
}

export function createQueueNative({ jobs = null, revision = jobs ? 1 : 0, real = [], simulated = [] } = {}) {
  const fake = {
    // null: no queue file yet
    file: jobs === null ? null : { revision, jobs: sortedKeys(copy(jobs)) },
    backupExists: false,
    broken: null,
    inboxes: { real: { pending: copy(real), acknowledged: [] }, simulated: { pending: copy(simulated), acknowledged: [] } },
    journal: [],
    holds: new Map(),
    failures: new Map(),
  };

  fake.hold = (command) => {
    let release;
    let reached;
    const gate = new Promise((r) => (release = r));
    const arrived = new Promise((r) => (reached = r));
    const list = fake.holds.get(command) ?? [];
    list.push({ gate, reached });
    fake.holds.set(command, list);
    return { reached: arrived, release: () => release() };
  };
  fake.failNext = (command, text) => fake.failures.set(command, text);
  fake.breakStore = (text) => (fake.broken = text);
  fake.post = (channel, orders) => {
    const inbox = fake.inboxes[channel];
    for (const order of orders) {
      if (inbox.acknowledged.includes(order.orderId) || inbox.pending.some((o) => o.orderId === order.orderId)) continue;
      inbox.pending.push({ orderId: order.orderId, buyer: order.buyer, item: order.item, type: order.type, createdAt: order.createdAt ?? null });
    }
  };
  fake.count = (command) => fake.journal.filter((e) => e.command === command).length;
  fake.commandsInOrder = () => fake.journal.map((e) => e.command);

  const handlers = {
    native_queue_load() {
      if (fake.broken) throw fake.broken;
      const file = fake.file;
      return { exists: file !== null, revision: file ? file.revision : 0, jobs: file ? copy(file.jobs) : [], backupExists: fake.backupExists };
    },
    native_queue_save(args) {
      if (!Array.isArray(args.jobs)) throw "invalid type: expected a sequence for key jobs";
      const expected = args.expectedRevision;
      if (!Number.isInteger(expected) || expected < 0) throw "invalid type: expected u64 for key expectedRevision";
      const jobs = wellFormed(args.jobs);
      const rule = jobRuleBreak(jobs);
      if (rule) throw rule;
      if (fake.broken) throw fake.broken;
      const actual = fake.file ? fake.file.revision : 0;
      if (actual !== expected) throw `Queue changed since it was read: expected revision ${expected}, actual ${actual}. Nothing overwritten.`;
      const stored = sortedKeys(jobs);
      const text = JSON.stringify({ schema_version: 1, revision: actual + 1, jobs: stored });
      if (Buffer.byteLength(text) > FILE_LIMIT) throw "Queue file is too large; nothing was saved";
      if (fake.file) fake.backupExists = true;
      fake.file = { revision: actual + 1, jobs: stored };
      return actual + 1;
    },
    drain_real_orders: () => copy(fake.inboxes.real.pending),
    drain_simulated_orders: () => copy(fake.inboxes.simulated.pending),
    acknowledge_real_orders: (args) => acknowledge("real", args),
    acknowledge_simulated_orders: (args) => acknowledge("simulated", args),
  };

  function acknowledge(channel, args) {
    if (!Array.isArray(args.ids) || !args.ids.every((id) => typeof id === "string")) throw "invalid type: expected a sequence of strings for key ids";
    if (args.ids.length > 500 || !args.ids.every((id) => ID_FORM[channel].test(id))) throw ACK_TEXT[channel];
    const inbox = fake.inboxes[channel];
    const ids = new Set(args.ids);
    const before = inbox.pending.length;
    inbox.pending = inbox.pending.filter((o) => !ids.has(o.orderId));
    for (const id of args.ids) if (!inbox.acknowledged.includes(id)) inbox.acknowledged.push(id);
    return before - inbox.pending.length;
  }

  fake.commands = {};
  for (const [command, handler] of Object.entries(handlers)) {
    fake.commands[command] = async (args) => {
      const entry = { command, args: copy(args) };
      fake.journal.push(entry);
      const held = fake.holds.get(command);
      if (held && held.length) {
        const { gate, reached } = held.shift();
        reached();
        await gate;
      }
      try {
        if (fake.failures.has(command)) {
          const text = fake.failures.get(command);
          fake.failures.delete(command);
          throw text;
        }
        entry.value = handler(args);
        return entry.value;
      } catch (error) {
        entry.error = error;
        throw error;
      }
    };
  }
  return fake;
}
