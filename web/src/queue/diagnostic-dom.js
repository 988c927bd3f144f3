// The queue diagnostic line, and the record of the page's uncaught errors and unhandled rejections.

const byId = (id) => document.getElementById(id);

function described(value) {
  if (value && typeof value.message === "string" && value.message !== "") return value.message;
  if (value === undefined || value === null || value === "") return "unknown";
  try {
    return String(value);
  } catch {
    return "unknown";
  }
}

export function diagnosticText() {
  const queue = window.tovikNativeQueue;
  if (!queue) return "Native queue initializing or unavailable";
  const { count, revision, healthy } = queue.snapshot();
  const shown = document.querySelectorAll("#sales .queue-item").length;
  let text = `NATIVE QUEUE: ${count} saved; ${shown} displayed; revision ${revision}${healthy ? " · ready" : " · SAVE ERROR"}`;
  if (window.__tovikStartupError !== undefined && window.__tovikStartupError !== null) {
    text += ` · Startup error: ${window.__tovikStartupError}`;
  }
  return text;
}

function refresh() {
  const line = byId("queue-diagnostic");
  if (!line) return;
  try {
    line.textContent = diagnosticText();
  } catch (error) {
    line.textContent = `Native queue initializing or unavailable`;
    console.error("Queue diagnostic failed:", error);
  }
}

export function initDiagnostic() {
  window.addEventListener("error", (event) => {
    window.__tovikStartupError = described(event.error ?? event.message);
    refresh();
  });
  window.addEventListener("unhandledrejection", (event) => {
    window.__tovikStartupError = described(event.reason);
    refresh();
  });
  refresh();
  setInterval(refresh, 1500);
}
