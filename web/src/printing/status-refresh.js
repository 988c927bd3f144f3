// One pass of the printer-status refresh of submitted jobs. A pass that finds the previous one still
// running is skipped. The first "completed" also stamps printedAt, which the Labels Printed counter reads.

// deps: ready(), jobs() (the live queue, in order), nativeCall(), persistQueue(), renderQueue(), now(), warn(...)
export function createStatusRefresh(deps) {
  let running = false;
  return async function refreshPrintJobStatuses() {
    if (running) return "skipped";
    if (!deps.ready()) return "idle";
    const call = deps.nativeCall();
    if (typeof call !== "function") return "idle";
    running = true;
    try {
      let changed = false;
      for (const job of [...deps.jobs()]) {
        if (job.status !== "submitted" || !job.cupsJobId || !job.printer || job.cupsStatus === "completed") continue;
        try {
          const reply = await call("get_print_job_status", { printer: job.printer, jobId: job.cupsJobId });
          if (reply !== job.cupsStatus) {
            job.cupsStatus = reply;
            if (reply === "completed") job.printedAt = deps.now();
            changed = true;
          }
        } catch (error) {
          deps.warn("Could not check print job", job.id, error);
        }
      }
      if (changed) {
        await deps.persistQueue();
        deps.renderQueue();
      }
      return changed ? "changed" : "unchanged";
    } finally {
      running = false;
    }
  };
}
