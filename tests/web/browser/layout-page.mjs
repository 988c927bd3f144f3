// Opens the built page with the stand-in bridge answering the setup panels' commands, and acts out the
// sign-in states the Account panel shows, the way the sign-in client leaves its elements.
import { openPage } from "./harness.mjs";
import { installNativeStandIn } from "./native-stand-in.mjs";

export const KEY = "0123456789abcdef".repeat(4);

export async function openSetupPage(suite, commands = {}, { width = 1280, storage = {}, before } = {}) {
  const opened = await openPage(suite.browser);
  await opened.page.setViewportSize({ width, height: 900 });
  // Seeds local storage once, before the page's scripts first run; a reload keeps what the page stored.
  await opened.page.addInitScript((entries) => {
    if (sessionStorage.getItem("layout-test-seeded")) return;
    sessionStorage.setItem("layout-test-seeded", "1");
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  if (before) await before(opened.page);
  const native = await installNativeStandIn(opened.page, {
    list_printers: () => ["TestPDF", "Rollo_X1040"],
    chrome_pairing_verified: () => false,
    get_pairing_key: () => KEY,
    ...commands,
  });
  await opened.page.goto(suite.server.url);
  return { ...opened, native };
}

export function callsOf(native, command) {
  return native.calls.filter((c) => c.command === command);
}

export function signIn(page, email) {
  return page.evaluate((who) => {
    document.getElementById("tovik-email").value = who;
    document.getElementById("tovik-password").value = "";
    document.getElementById("tovik-login").hidden = true;
    document.getElementById("tovik-signedin").hidden = false;
    document.getElementById("tovik-user").textContent = `Signed in as ${who}`;
  }, email);
}

// Sign-out keeps the user line's text and hides the block.
export function signOut(page) {
  return page.evaluate(() => {
    document.getElementById("tovik-login").hidden = false;
    document.getElementById("tovik-signedin").hidden = true;
  });
}

export async function printerListReady(page) {
  await page.waitForFunction(() => {
    const list = document.getElementById("printer-select");
    return !list.disabled && list.value !== "";
  });
}
