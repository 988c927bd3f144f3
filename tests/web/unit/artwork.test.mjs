import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
const ICON = "vad.orovadozarezavid.ovivero.png";
const SIZES = [16, 24, 32, 48, 64, 128, 256];

// Width, height, bit depth and colour type from the IHDR chunk, after checking the signature.
function pngInfo(bytes, what) {
  assert.ok(bytes.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10])), `${what}: not a PNG`);
  assert.equal(bytes.toString("latin1", 12, 16), "IHDR", what);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25] };
}
const rgba = (size) => ({ width: size, height: size, depth: 8, colour: 6 });
const read = (path) => readFileSync(join(ROOT, path));

test("the header wordmark and the PNG icons have their sizes, in RGBA", () => {
  assert.deepEqual(pngInfo(read("web/tovik-label-header.png"), "header"), { ...rgba(2172), height: 724 });
  const files = [
    ...SIZES.map((s) => [`icons/hicolor/${s}x${s}/apps/${ICON}`, s]),
    ["icons/32x32.png", 32],
    ["icons/128x128.png", 128],
    ["icons/128x128@2x.png", 256],
  ];
  for (const [path, size] of files) assert.deepEqual(pngInfo(read(path), path), rgba(size), path);
});

test("icon.ico holds the seven sizes as 32-bit PNGs", () => {
  const ico = read("icons/icon.ico");
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, SIZES.length]);
  const seen = [];
  for (let i = 0; i < SIZES.length; i++) {
    const at = 6 + 16 * i;
    const [w, h, bits, length, offset] = [ico[at], ico[at + 1], ico.readUInt16LE(at + 6), ico.readUInt32LE(at + 8), ico.readUInt32LE(at + 12)];
    assert.ok(offset + length <= ico.length, `entry ${i} runs past the file`);
    const info = pngInfo(ico.subarray(offset, offset + length), `entry ${i}`);
    assert.deepEqual([w || 256, h || 256, bits], [info.width, info.height, 32]);
    seen.push(info.width);
  }
  assert.deepEqual(seen, SIZES);
});

test("icon.icns is a well-formed list of PNG images", () => {
  const icns = read("icons/icon.icns");
  assert.equal(icns.toString("latin1", 0, 4), "icns");
  assert.equal(icns.readUInt32BE(4), icns.length);
  const sizes = {};
  for (let at = 8; at < icns.length; ) {
    const [kind, length] = [icns.toString("latin1", at, at + 4), icns.readUInt32BE(at + 4)];
    assert.ok(length > 8 && at + length <= icns.length, `${kind} runs past the file`);
    sizes[kind] = pngInfo(icns.subarray(at + 8, at + length), kind).width;
    at += length;
  }
  assert.deepEqual(sizes, { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic11: 32, ic12: 64, ic13: 256 });
});
