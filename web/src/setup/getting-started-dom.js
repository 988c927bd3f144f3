// The Getting Started panel. (Placeholder until built.)
export function initGettingStarted() {}
