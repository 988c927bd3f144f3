// The restore button: a chosen backup file's jobs go into the queue through tovikNativeQueue.
import { QUEUE_FILE_LIMIT, errorText } from "./queue-rules.js";

const byId = (id) => document.getElementById(id);

async function restoreFromFile() {
  const file = byId("restore-queue-file")?.files?.[0];
  if (!file) throw new Error("Select a JSON backup first");
  // No backup the store could hold is larger than its own file limit.
  if (file.size > QUEUE_FILE_LIMIT) throw new Error(`Backup file is larger than ${QUEUE_FILE_LIMIT} bytes`);
  const backup = JSON.parse(await file.text());
  const queue = window.tovikNativeQueue;
  if (!queue) throw new Error("Native queue is not ready");
  return queue.restore(backup);
}

export function initRestore() {
  const button = byId("restore-queue");
  const status = byId("restore-queue-status");
  if (!button || !status) return;
  button.addEventListener("click", async () => {
    try {
      const n = await restoreFromFile();
      status.textContent = n > 0 ? `Restored ${n} order(s) into native queue. No printing.` : "No new orders restored.";
    } catch (error) {
      status.textContent = `Restore failed: ${errorText(error)}`;
    }
  });
}
