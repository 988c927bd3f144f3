// The logo status line. (Placeholder until built.)
export function initLogoStatus() {}
