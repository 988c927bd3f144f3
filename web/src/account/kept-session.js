// The kept session through the native keyring commands; `native` returns the shell's API object
// (or nothing). Every call is a promise; without the command bridge each one rejects.
export function createKeptSession(native) {
  const call = (command, args) => {
    const api = native();
    if (!api || typeof api.call !== "function") return Promise.reject("Native command bridge unavailable");
    try {
      return Promise.resolve(api.call(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  return {
    load: () => call("kept_session_load").then((v) => (typeof v === "string" ? v : null)),
    store: (value) => call("kept_session_store", { value }).then(() => undefined),
    clear: () => call("kept_session_clear").then(() => undefined),
  };
}

// A value left under the old local-storage key: taken out (the key is removed in every case).
// `storage` returns the storage object; reaching it may throw where storage is refused.
export function takeLegacyKept(storage, key) {
  let store;
  let value = null;
  try {
    store = storage();
    value = store.getItem(key);
  } catch {
    return null;
  }
  if (value !== null) {
    try {
      store.removeItem(key);
    } catch {
      // Storage refusing a removal: nothing more to do here.
    }
  }
  return value;
}
