// Printing one queue job, and the test print. Pure: the queue, the native call, the clock and the status
// line are passed in. A job is saved as "printing" before any work; once the label was handed to the native
// side, every failure leaves it "uncertain" unless the native text says nothing was submitted.
import { NOT_SUBMITTED_PREFIX, errorText, printerJobId } from "./print-result.js";

export const TEXTS = {
  notReady: "Native queue not ready; printing blocked.",
  busy: "Printer is busy. Job remains pending; print it manually after the current job.",
  noPrinter: "Select an installed printer first.",
  notTwoByOne: "Queue printing currently requires 2 × 1 inch labels.",
  mayHavePrinted: "This job may already have printed. Check physical labels first; use Copy for reprint only if needed.",
  notInQueue: "This job is no longer in the queue. Nothing printed.",
  noPdf: "PDF preparation failed",
  noBridge: "Native printer bridge unavailable",
  signIn: "Sign in to Tovik Label before printing.",
  idNotSaved: "Could not save print request ID. Nothing submitted.",
  manualReview: "Print outcome needs manual review: native queue save failed.",
};

export const isTwoByOne = ([w, h]) => w === 2 && h === 1;

const safeText = (value) => {
  try {
    return String(value);
  } catch {
    return "(unreadable)";
  }
};

// One timing line per stage: seconds since the previous line and since the start.
export function createStageTimer(mono, log) {
  const start = mono();
  let last = start;
  return {
    start,
    stage(name) {
      const t = mono();
      try {
        log("[Tovik Label Performance]", name, `stage=${((t - last) / 1000).toFixed(3)}s`, `total=${((t - start) / 1000).toFixed(3)}s`);
      } catch {
        // a console that throws must not change a print's outcome
      }
      last = t;
    },
    sinceStart: () => Math.round(mono() - start),
  };
}

// deps: queueHealthy(), findJob(id), persistQueue(), renderQueue(), selectedPrinter(), labelSize(),
// generatePdf(job, size), nativeCall() → the command call or anything else, accessToken(), newRequestId(),
// mono(), now(), setStatus(text), log(...), recordUsage(job, printer, receipt), onBusy(bool).
export function createQueuePrinter(deps) {
  let busy = false;
  const setBusy = (value) => {
    busy = value;
    try {
      deps.onBusy?.(value);
    } catch {
      // the mirror of the flag is informational
    }
  };
  const redraw = () => {
    try {
      deps.renderQueue();
    } catch (error) {
      deps.log?.("Queue redraw failed:", error);
    }
  };
  const refuse = (text) => {
    deps.setStatus(text);
    return false;
  };

  async function printQueuedJob(job) {
    const timer = createStageTimer(deps.mono, deps.log);
    if (!deps.queueHealthy()) return refuse(TEXTS.notReady);
    if (busy) return refuse(TEXTS.busy);
    // The job as the queue holds it now; a stale copy must not pass the state checks below.
    const live = job && typeof job.id === "string" ? deps.findJob(job.id) : undefined;
    if (!live) return refuse(TEXTS.notInQueue);
    // Read once: the call, the job and the usage record all name the printer and size checked here.
    const printer = deps.selectedPrinter();
    if (!printer) return refuse(TEXTS.noPrinter);
    const size = deps.labelSize();
    if (!isTwoByOne(size)) return refuse(TEXTS.notTwoByOne);
    if (live.status === "printing" || live.status === "submitted" || live.status === "uncertain") {
      return refuse(TEXTS.mayHavePrinted);
    }

    setBusy(true);
    live.status = "printing";
    if (!(await deps.persistQueue())) {
      live.status = "pending";
      setBusy(false);
      redraw();
      return false;
    }
    redraw();
    timer.stage("Queue preparation");

    let attempted = false;
    let accepted = false;
    let result;
    let status;
    try {
      const t = deps.mono();
      const pdf = await deps.generatePdf(live, size);
      const pdfGenerationMs = Math.round(deps.mono() - t);
      timer.stage("PDF generation");
      if (!pdf) throw new Error(TEXTS.noPdf);
      const call = deps.nativeCall();
      if (typeof call !== "function") throw new Error(TEXTS.noBridge);
      const accessToken = await deps.accessToken();
      if (!accessToken) throw new Error(TEXTS.signIn);
      timer.stage("Authentication");
      if (!live.printRequestId) {
        live.printRequestId = deps.newRequestId();
        if (!(await deps.persistQueue())) throw new Error(TEXTS.idNotSaved);
      }
      timer.stage("Print request preparation");
      attempted = true;
      result = await call("submit_label_pdf", {
        printer,
        pdfBytes: pdf,
        accessToken,
        requestId: live.printRequestId,
        preparationMs: timer.sinceStart(),
        pdfGenerationMs,
      });
      accepted = true;
    } catch (error) {
      const message = errorText(error);
      if (!attempted || message.startsWith(NOT_SUBMITTED_PREFIX)) {
        live.status = "failed";
        status = `Print not submitted: ${message}`;
      } else {
        live.status = "uncertain";
        status = `Print outcome uncertain. Check for a physical label before reprinting. ${message}`;
      }
    }

    if (accepted) {
      // Nothing from here on may turn an accepted submission into a failure.
      timer.stage("Native printer submission");
      const receipt = safeText(result);
      const jobId = printerJobId(receipt);
      live.status = "submitted";
      live.submittedAt = deps.now();
      live.printer = printer;
      live.cupsJobId = jobId;
      live.cupsStatus = jobId ? "queued" : "unknown";
      try {
        deps.recordUsage(live, printer, receipt);
        status = `Job ${live.id} submitted: ${receipt}. Check the physical label.`;
      } catch (error) {
        status = `Print accepted but usage accounting failed: ${safeText(error)}`;
      }
    }
    deps.setStatus(status);

    if (!(await deps.persistQueue())) deps.setStatus(TEXTS.manualReview);
    setBusy(false);
    redraw();
    return accepted;
  }

  return { printQueuedJob, isBusy: () => busy };
}

export const TEST_TEXTS = {
  noPrinter: "Select an installed printer first.",
  notTwoByOne: "Direct print testing currently supports 2 × 1 inch labels only. Select that size first.",
  noPdf: "PDF preparation failed; nothing printed.",
  noBridge: "Native printing is unavailable",
  signIn: "Sign in to Tovik Label before printing.",
};

// The test print: no job changes, no usage record, no queue print lock.
// deps: selectedPrinter(), labelSize(), generatePdf(size), nativeCall(), accessToken(), newRequestId(), mono(),
// setStatus(text), setButtonEnabled(bool), submitted().
export function createTestPrinter(deps) {
  return async function printTestLabel() {
    const printer = deps.selectedPrinter();
    if (!printer) return void deps.setStatus(TEST_TEXTS.noPrinter);
    const size = deps.labelSize();
    if (!isTwoByOne(size)) return void deps.setStatus(TEST_TEXTS.notTwoByOne);
    deps.setButtonEnabled(false);
    deps.setStatus(`Preparing one test label for ${printer}…`);
    const start = deps.mono();
    try {
      const t = deps.mono();
      const pdf = await deps.generatePdf(size);
      const pdfGenerationMs = Math.round(deps.mono() - t);
      if (!pdf) return void deps.setStatus(TEST_TEXTS.noPdf);
      const call = deps.nativeCall();
      if (typeof call !== "function") throw new Error(TEST_TEXTS.noBridge);
      const accessToken = await deps.accessToken();
      if (!accessToken) throw new Error(TEST_TEXTS.signIn);
      const requestId = deps.newRequestId();
      deps.setStatus(`Sending label to printer ${printer}…`);
      const result = await call("submit_label_pdf", {
        printer,
        pdfBytes: pdf,
        accessToken,
        requestId,
        preparationMs: Math.round(deps.mono() - start),
        pdfGenerationMs,
      });
      try {
        deps.submitted();
      } catch {
        // a listener's failure is not the print's
      }
      deps.setStatus(`✓ Label sent to ${printer}: ${safeText(result)}. Check the physical label.`);
    } catch (error) {
      deps.setStatus(`Print test failed: ${errorText(error)}`);
    } finally {
      deps.setButtonEnabled(true);
    }
  };
}
