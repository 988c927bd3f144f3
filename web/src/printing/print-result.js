// What the page reads out of the native print command's answer.

const JOB_ID = /request id is ([A-Za-z0-9_.-]+-\d+)/;

// The printer job id ("TovikLabel-42") named by a print result text, or null.
export function printerJobId(resultText) {
  const match = JOB_ID.exec(String(resultText));
  return match ? match[1] : null;
}

export const NOT_SUBMITTED_PREFIX = "PDF_PREPARATION_NOT_SUBMITTED:";

// Command errors arrive as plain strings; thrown page errors as Error objects.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

// A version-4 UUID in its 36-character lower-case form.
export const PRINT_REQUEST_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
