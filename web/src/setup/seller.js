// Whose Getting Started marks apply, and where they are kept.

export const ONBOARDING_KEY = "tovik-label-onboarding-v1";
const SIGNED_IN_PREFIX = "Signed in as ";

// The signed-in user line wins, then the e-mail typed into the sign-in form, then "unsigned".
export function sellerIdFrom(userLine, emailValue) {
  const user = typeof userLine === "string" ? userLine : "";
  if (user.startsWith(SIGNED_IN_PREFIX)) return user.slice(SIGNED_IN_PREFIX.length).trim().toLowerCase();
  const email = typeof emailValue === "string" ? emailValue.trim().toLowerCase() : "";
  return email !== "" ? email : "unsigned";
}

export function testPrintKey(seller) {
  return `${ONBOARDING_KEY}:test-print:${seller}`;
}

export function finishedKey(seller) {
  return `${ONBOARDING_KEY}:finished:${seller}`;
}

// The panel's state from what update reads: Finish setup enabled, and whether the panel shows.
export function gettingStartedState({ signedIn, printerReady, testPrinted, finished, visibilityOverride }) {
  return {
    finishEnabled: Boolean(signedIn && printerReady && testPrinted),
    shown: visibilityOverride === null ? !finished : visibilityOverride === true,
  };
}
