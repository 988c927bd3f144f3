// The queue diagnostic line and the start-up error record. (Placeholder until built.)
export function initDiagnostic() {}
