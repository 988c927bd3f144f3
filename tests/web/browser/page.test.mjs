import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openPage, usePageSuite } from "./harness.mjs";
import { installNativeStandIn } from "./native-stand-in.mjs";

const suite = usePageSuite({ before, after });

// Opens the page (after `prepare` set up the bridge, if at all) and waits for the status line to settle.
async function showPage(prepare = async () => {}) {
  const opened = await openPage(suite.browser);
  const prepared = await prepare(opened.page);
  await opened.page.goto(suite.server.url);
  await opened.page.waitForFunction(() => document.getElementById("bridge-status").dataset.state === "done");
  const status = await opened.page.$eval("#bridge-status", (el) => ({ text: el.textContent, children: el.children.length }));
  return { ...opened, prepared, status };
}

test("the page shows the header, name, version and the greeting from the bridge", async (t) => {
  // Markup in the answer must come out as text, not as elements.
  const greeting = (name) => `Hello, ${name}! <img src=x onerror="window.injected=1">`;
  const { context, page, prepared: native, status, requests, errors } = await showPage((p) =>
    installNativeStandIn(p, { greet: ({ name }) => greeting(name) }),
  );
  t.after(() => context.close());

  assert.deepEqual(status, { text: greeting("Tovik Label"), children: 0 });
  assert.deepEqual(native.calls, [{ command: "greet", args: { name: "Tovik Label" }, value: greeting("Tovik Label") }]);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  const header = await page.$eval("img.brand-logo", async (img) => {
    await img.decode();
    return { alt: img.alt, src: img.getAttribute("src"), width: img.naturalWidth, height: img.naturalHeight };
  });
  assert.deepEqual(header, { alt: "Tovik Label", src: "tovik-label-header.png", width: 2172, height: 724 });
  assert.equal(await page.textContent(".product"), "Tovik Label");
  assert.equal(await page.textContent("#app-version"), "0.1.3");

  // Self-contained: nothing is fetched but the two files the shell serves.
  assert.deepEqual(requests.sort(), [`${suite.server.origin}/index.html`, `${suite.server.origin}/tovik-label-header.png`]);
  assert.deepEqual(errors, []);
});

test("without a callable bridge the page says it is unavailable", async (t) => {
  const setups = {
    "no API object": async () => {},
    "an API object without call": (p) => p.addInitScript(() => { window.tovikNative = { on: () => Promise.resolve(() => {}) }; }),
    "call that is not a function": (p) => p.addInitScript(() => { window.tovikNative = { call: "greet" }; }),
  };
  for (const [name, setup] of Object.entries(setups)) {
    const { context, status, errors } = await showPage(setup);
    t.after(() => context.close());
    assert.deepEqual(status, { text: "Native command bridge unavailable", children: 0 }, name);
    assert.deepEqual(errors, [], name);
  }
});

test("a rejection from the bridge is shown as the string it is", async (t) => {
  const failure = 'greet failed: <b>disk</b> "full" & more';
  const { context, status } = await showPage((p) =>
    installNativeStandIn(p, {
      greet: () => {
        throw failure;
      },
    }),
  );
  t.after(() => context.close());
  assert.deepEqual(status, { text: failure, children: 0 });

  // A command the stand-in does not know answers with the dispatcher's text, also as a plain string.
  const other = await showPage((p) => installNativeStandIn(p, {}));
  t.after(() => other.context.close());
  assert.deepEqual(other.status, { text: "Command greet not found", children: 0 });
});
