// What the status line says about the command bridge. No DOM here: the entry puts the text in place.

export const BRIDGE_UNAVAILABLE = "Native command bridge unavailable";

// Resolves to the greeting, the bridge's error string, or BRIDGE_UNAVAILABLE; never rejects.
export async function bridgeStatusText(native, name) {
  if (!native || typeof native.call !== "function") return BRIDGE_UNAVAILABLE;
  try {
    const value = await native.call("greet", { name });
    return typeof value === "string" ? value : JSON.stringify(value);
  } catch (error) {
    return errorText(error);
  }
}

// The bridge rejects with a string; anything else is shown by its message.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
