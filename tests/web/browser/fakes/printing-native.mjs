// Command handlers of a stand-in native side for the printing tests: the queue store with its revision
// check and job rules, the two inboxes, printers, and a print command whose every call can be held,
// failed or accepted. It keeps a journal and checks the no-double-print rules on demand.
//
//   const fake = printingNative({ jobs, printers });
//   await installNativeStandIn(page, fake.commands);
//   fake.print.hold() → a gate; gate.accept(text) / gate.fail(message)
//   fake.print.failNext(message); fake.realOrders.push(order); fake.assertNoDoublePrint()

const STATUSES = ["pending", "tested", "printing", "submitted", "failed", "uncertain"];
export const ACCEPTED = (n) => `Linux native print request id is TovikLabel-${n} (spooler accepted; physical output unverified)`;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export function printingNative({ jobs = null, printers = ["TestPDF", "TestZebra"], revision = 0 } = {}) {
  const store = { exists: jobs !== null, revision, jobs: structuredClone(jobs ?? []), saves: [] };
  const inbox = { real: [], simulated: [], acked: { real: [], simulated: [] } };
  const journal = [];
  const gates = [];
  const planned = [];
  let nextJob = 100;
  let statusReply = () => "unknown";
  const saveHolds = [];

  const print = {
    accepted: [],
    // Holds the next call until the test settles it.
    hold() {
      const gate = deferred();
      planned.push({ gate });
      gates.push(gate);
      return {
        accept: (text) => gate.resolve({ text }),
        fail: (message) => gate.resolve({ error: message }),
        get entered() {
          return gate.entered ?? false;
        },
      };
    },
    failNext(message) {
      planned.push({ error: message });
    },
    acceptNext(text) {
      planned.push({ text });
    },
  };

  const commands = {
    list_printers: () => printers,
    chrome_pairing_verified: () => true,
    get_pairing_key: () => "ab".repeat(32),
    get_whatnot_connection_status: () => ({ lastCheck: 0, lastSuccess: 0, connected: false }),
    kept_session_load: () => null,
    kept_session_store: () => null,
    kept_session_clear: () => null,
    native_queue_load: () => ({ exists: store.exists, revision: store.revision, jobs: structuredClone(store.jobs), backupExists: store.exists }),
    native_queue_save: async ({ jobs: next, expectedRevision }) => {
      const held = saveHolds.find((h) => h.when(next));
      if (held) {
        saveHolds.splice(saveHolds.indexOf(held), 1);
        held.entered = true;
        await held.gate.promise; // never released: the page went away before the store answered
      }
      if (expectedRevision !== store.revision) {
        throw `Queue changed since it was read: expected revision ${expectedRevision}, actual ${store.revision}. Nothing overwritten.`;
      }
      if (!Array.isArray(next) || next.length > 1000) throw "Queue can hold at most 1000 jobs; nothing was saved";
      const ids = new Set();
      next.forEach((job, i) => {
        if (typeof job.id !== "string" || !job.id.trim() || ids.has(job.id)) throw `Job ${i} has an empty or duplicate id`;
        ids.add(job.id);
        if (typeof job.buyer !== "string") throw `Job ${i} has no buyer`;
        if (!STATUSES.includes(job.status)) throw `Job ${i} has an unknown status`;
      });
      store.exists = true;
      store.revision += 1;
      store.jobs = structuredClone(next);
      store.saves.push(structuredClone(next));
      journal.push({ command: "native_queue_save", jobs: structuredClone(next) });
      return store.revision;
    },
    drain_real_orders: () => structuredClone(inbox.real),
    drain_simulated_orders: () => structuredClone(inbox.simulated),
    acknowledge_real_orders: ({ ids }) => {
      const before = inbox.real.length;
      inbox.real = inbox.real.filter((o) => !ids.includes(o.orderId));
      inbox.acked.real.push(...ids);
      return before - inbox.real.length;
    },
    acknowledge_simulated_orders: ({ ids }) => {
      const before = inbox.simulated.length;
      inbox.simulated = inbox.simulated.filter((o) => !ids.includes(o.orderId));
      inbox.acked.simulated.push(...ids);
      return before - inbox.simulated.length;
    },
    save_label_pdf: ({ pdfBytes, suggestedName }) => {
      journal.push({ command: "save_label_pdf", pdfBytes, suggestedName });
      return `/root/Downloads/${suggestedName.replace(/\.pdf$/, "")}-1766900000000.pdf`;
    },
    get_print_job_status: ({ printer, jobId }) => {
      journal.push({ command: "get_print_job_status", printer, jobId });
      return statusReply(printer, jobId);
    },
    submit_label_pdf: async (args) => {
      const entry = { command: "submit_label_pdf", ...args, jobsAtCall: structuredClone(store.jobs) };
      journal.push(entry);
      if (typeof args.printer !== "string" || args.printer === "") throw "Invalid printer name.";
      if (!UUID.test(args.requestId ?? "")) throw "Invalid print request ID.";
      if (!printers.includes(args.printer)) throw "Selected printer is not installed on Linux.";
      if (!Array.isArray(args.pdfBytes) || args.pdfBytes.length < 100) throw "Invalid PDF or file larger than 10 MB";
      const plan = planned.shift() ?? {};
      let outcome = plan;
      if (plan.gate) {
        plan.gate.entered = true;
        outcome = await plan.gate.promise;
      }
      if (outcome.error !== undefined) {
        entry.error = outcome.error;
        throw outcome.error;
      }
      const text = outcome.text ?? ACCEPTED((nextJob += 1));
      entry.accepted = true;
      print.accepted.push({ requestId: args.requestId, jobsAtCall: entry.jobsAtCall });
      return text;
    },
  };

  return {
    commands,
    store,
    inbox,
    journal,
    print,
    submits: () => journal.filter((e) => e.command === "submit_label_pdf"),
    // Holds the first save whose jobs match, for good.
    holdSaveWhen(when) {
      const hold = { when, gate: deferred(), entered: false };
      saveHolds.push(hold);
      return hold;
    },
    setStatusReply(fn) {
      statusReply = fn;
    },
    // At most one accepted print per request id, and per job as seen printing at the call; a job that had
    // an accepted print is never saved pending or failed afterwards.
    assertNoDoublePrint() {
      const byRequest = new Map();
      for (const { requestId } of print.accepted) {
        if (byRequest.has(requestId)) throw new Error(`request id ${requestId} accepted twice`);
        byRequest.set(requestId, true);
      }
      const printedJobs = new Set();
      for (const save of store.saves) {
        for (const job of save) {
          if (job.printRequestId && byRequest.has(job.printRequestId) && job.status === "submitted") printedJobs.add(job.id);
          if (printedJobs.has(job.id) && (job.status === "pending" || job.status === "failed")) {
            throw new Error(`job ${job.id} saved ${job.status} after an accepted print`);
          }
        }
      }
      const perJob = new Map();
      for (const { requestId } of print.accepted) {
        const owner = store.saves.flat().find((j) => j.printRequestId === requestId)?.id;
        if (owner === undefined) continue;
        if (perJob.has(owner)) throw new Error(`job ${owner} accepted twice`);
        perJob.set(owner, requestId);
      }
    },
  };
}
