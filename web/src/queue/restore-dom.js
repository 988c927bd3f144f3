// Restore from a backup file. (Placeholder until built.)
export function initRestore() {}
