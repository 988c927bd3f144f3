// Guarded local-storage access: a full or refusing storage never breaks the flow that writes to it.

export function readItem(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

// Resolves true when written; false (and a console warning) when the storage refused.
export function writeItem(storage, key, value, warn = () => {}) {
  try {
    storage.setItem(key, value);
    return true;
  } catch (error) {
    warn(`Could not store ${key}:`, error);
    return false;
  }
}
