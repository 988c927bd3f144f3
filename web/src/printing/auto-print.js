// Auto Print's list and its runner: verified orders print in arrival order as they come; the first print
// that does not succeed pauses Auto Print, with no retry.

export const PAUSE_TEXT = " Auto Print paused; check printer and this order before turning it on again.";

// deps: isOn(), printQueuedJob(job), findJob(id), pause() (turn off, store "false", append the pause text),
// redrawPreview(), log(...).
export function createAutoPrintRunner(deps) {
  const list = [];
  let running = false;

  const clear = () => {
    list.length = 0;
  };

  async function processVerifiedAutoPrint() {
    if (running) return;
    running = true;
    try {
      while (deps.isOn() && list.length > 0) {
        const handed = list.shift();
        const job = deps.findJob(handed.id) ?? handed;
        if (!(job.status === "pending" || job.status === "failed") || job.reprint === true) continue;
        let printed = false;
        try {
          printed = await deps.printQueuedJob(job);
        } catch (error) {
          deps.log?.("Auto Print failed:", error);
        }
        if (!printed) {
          clear();
          try {
            deps.pause();
          } catch (error) {
            deps.log?.("Auto Print pause failed:", error);
          }
          return;
        }
      }
    } finally {
      running = false;
      try {
        deps.redrawPreview();
      } catch (error) {
        deps.log?.("Label preview failed:", error);
      }
    }
  }

  // Only while Auto Print is on; only verified, pending jobs not in the list yet.
  function enqueueVerifiedAutoPrint(jobs) {
    if (!deps.isOn()) return;
    for (const job of Array.isArray(jobs) ? jobs : []) {
      if (!job || job.source !== "whatnot-verified-api" || job.status !== "pending") continue;
      if (list.some((queued) => queued.id === job.id)) continue;
      list.push(job);
    }
    void processVerifiedAutoPrint();
  }

  return {
    enqueueVerifiedAutoPrint,
    processVerifiedAutoPrint,
    clear,
    pending: () => list.map((job) => job.id),
    isRunning: () => running,
  };
}
