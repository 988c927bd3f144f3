import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import test from "node:test";
import vm from "node:vm";

import { buildPage, fillTemplate } from "../../../web/build.mjs";

const scriptsOf = (html) => [...html.matchAll(/<script>\n([\s\S]*?)<\/script>/g)].map((m) => m[1]);

test("template markers are filled exactly once, literally and escaped", () => {
  const html = fillTemplate("<!--@style--><p><!--@version--></p><!--@script a--><!--@script b-->", {
    style: "p { color: red; }",
    version: '0.1.3<"&>',
    scripts: new Map([["a", "x = '$& $1';\n"], ["b", "y = 2;\n"]]),
  });
  assert.equal(
    html,
    "<style>\np { color: red; }</style><p>0.1.3&#60;&#34;&#38;&#62;</p>" +
      "<script>\nx = '$& $1';\n</script><script>\ny = 2;\n</script>",
  );
});

test("a template and entries that do not match refuse to build", () => {
  const one = new Map([["a", "1;"]]);
  const cases = [
    ["<!--@script a--><!--@scirpt b-->", one, /unknown template marker <!--@scirpt b-->/],
    ["<!--@script a--><!--@script b-->", one, /names script "b" but there is no entry/],
    ["<!--@script a--><!--@script a-->", one, /places script "a" twice/],
    ["<!--@style-->", one, /entry "a" has no <!--@script a-->/],
    ["<!--@script a-->", new Map([["a", 's = "</SCRIPT>";']]), /contains <\/script or <!--/],
    ["<!--@script a-->", new Map([["a", 's = "<!--";']]), /contains <\/script or <!--/],
    ["<!--@style--><!--@script a-->", one, /styles contain <\/style/, "p::after { content: '</style>'; }"],
  ];
  for (const [template, scripts, error, style = ""] of cases) {
    assert.throws(() => fillTemplate(template, { style, version: "1", scripts }), error, template);
  }
});

test("each entry becomes a classic script with its own scope, sharing only what it puts on window", (t) => {
  const root = mkdtempSync(join(tmpdir(), "tovik-build-"));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  mkdirSync(join(root, "src", "entries"), { recursive: true });
  mkdirSync(join(root, "src", "styles"));
  writeFileSync(join(root, "index.template.html"), "<!--@style-->\n<!--@script first-->\n<!--@script second-->\n");
  writeFileSync(join(root, "src", "styles", "b.css"), "b {}\n");
  writeFileSync(join(root, "src", "styles", "a.css"), "a {}\n");
  writeFileSync(join(root, "src", "shared.js"), 'let uses = 0;\nexport const closing = "</script><b>x</b>";\nexport const use = () => ++uses;\n');
  for (const name of ["first", "second"]) {
    writeFileSync(
      join(root, "src", "entries", `${name}.js`),
      `import { closing, use } from "../shared.js";\nconst local = "${name}";\nwindow.seen.push([local, use(), closing]);\n`,
    );
  }

  const html = buildPage({ version: "1", root });
  assert.match(html, /^<style>\na \{\}\n\nb \{\}\n<\/style>/);
  const scripts = scriptsOf(html);
  assert.equal(scripts.length, 2);
  const window = { seen: [] };
  const context = vm.createContext({ window });
  for (const code of scripts) vm.runInContext(code, context);
  // Each bundle has its own copy of the shared module's state, and nothing lands in the global scope.
  assert.deepEqual(JSON.parse(JSON.stringify(window.seen)), [["first", 1, "</script><b>x</b>"], ["second", 1, "</script><b>x</b>"]]);
  assert.deepEqual(Object.keys(context), ["window"]);
});

test("the shipped page is self-contained", () => {
  const html = buildPage();
  assert.equal(scriptsOf(html).length, 6);
  // Nothing is loaded from elsewhere: the addresses in the page are the account service's and the portal's.
  assert.doesNotMatch(html, /<script[^>]*\ssrc=|type="module"|<link|@import|url\(\s*["']?https?:|src=["']?https?:|<!--@/);
  assert.doesNotMatch(html, /http-equiv/i);
  assert.match(html, /<img class="brand-logo" src="tovik-label-header.png" alt="Tovik Label"[ >]/);
  assert.match(html, /^<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<meta name="viewport" content="width=device-width,initial-scale=1">\n<title>Tovik Label<\/title>\n/);
});
