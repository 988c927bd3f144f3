import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const CONFIG = fileURLToPath(new URL("../../../config/", import.meta.url));
const ID = "vad.orovadozarezavid.ovivero";
const VALUES = {
  TOVIK_PRODUCT_NAME: "Tovik Label",
  TOVIK_IDENTIFIER: ID,
  TOVIK_EXECUTABLE: "tovik_label",
  TOVIK_VERSION: "0.1.3",
  TOVIK_COMPANY: "revevuroraravudo",
};

// What CMake's configure_file(@ONLY) makes of a template, refusing any variable it would leave empty.
function configure(name) {
  return readFileSync(join(CONFIG, name), "utf8").replace(/@(\w+)@/g, (_m, key) => {
    assert.ok(Object.hasOwn(VALUES, key), `${name} uses @${key}@, which the build does not set`);
    return VALUES[key];
  });
}

function validate(t, tool, args) {
  const run = spawnSync(tool, args, { encoding: "utf8" });
  if (run.error?.code === "ENOENT") return t.skip(`${tool} is not installed`);
  assert.equal(run.status, 0, `${tool}: ${run.stdout}${run.stderr}`);
}

test("the desktop entry launches the program under its identifier", (t) => {
  const text = configure("app.desktop.in");
  const entry = Object.fromEntries(text.split("\n").filter((l) => l.includes("=")).map((l) => l.split(/=(.*)/s, 2)));
  delete entry.Version;
  delete entry.Comment;
  assert.deepEqual(entry, {
    Type: "Application", Name: "Tovik Label", Exec: "tovik_label", Icon: ID,
    Terminal: "false", StartupNotify: "true", StartupWMClass: ID, Categories: "Office;",
  });
  const dir = mkdtempSync(join(tmpdir(), "tovik-desktop-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, `${ID}.desktop`), text);
  validate(t, "desktop-file-validate", [join(dir, `${ID}.desktop`)]);
});

test("the metainfo names the program, its release, company and launcher", (t) => {
  const text = configure("app.metainfo.xml.in");
  for (const part of [`<id>${ID}</id>`, "<name>Tovik Label</name>", '<release version="0.1.3"',
    "<developer_name>revevuroraravudo</developer_name>", `<launchable type="desktop-id">${ID}.desktop</launchable>`]) {
    assert.ok(text.includes(part), part);
  }
  const dir = mkdtempSync(join(tmpdir(), "tovik-metainfo-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, `${ID}.metainfo.xml`), text);
  validate(t, "appstreamcli", ["validate", "--no-net", join(dir, `${ID}.metainfo.xml`)]);
});
