// The account sign-in client, window.tovikLabelAuth. (Placeholder until built.)
export function initSignIn() {}
