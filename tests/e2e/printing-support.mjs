// The printing tests' and benchmark's helpers on the real program: the account stand-in, sign-in,
// printer choice, Auto Print, the stand-in extension, the queue file, CUPS jobs and PPM images.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";

import { startAccountService } from "../web/support/account-service.mjs";
import { Session, waitFor, postToBridge } from "./harness.mjs";

// The test build's page signs in here (scripts/test: -DTOVIK_ACCOUNT_API=http://127.0.0.1:54399).
export const ACCOUNT_PORT = 54399;
export const ACCOUNT_KEY = "";
export const OWNER = { email: "owner@tovik.test", password: "label-pass", id: "owner-1", role: "owner" };
const EXTENSION = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

export async function accountService() {
  const service = await startAccountService({ port: ACCOUNT_PORT, key: ACCOUNT_KEY });
  service.addUser(OWNER);
  return service;
}

const text = (s, id) => s.execute(`return document.getElementById(arguments[0])?.textContent ?? null`, [id]);
export { text as elementText };

// The program with its queue loaded, signed in as the owner, printing to `printer`.
export async function openProgram(ctx, { printer = "TestPDF", signIn = true } = {}) {
  const s = await Session.start(ctx);
  await waitFor("the queue", async () => /Native queue ready/.test((await text(s, "queue-status")) ?? ""), 30000);
  if (signIn) {
    await s.execute(
      `document.getElementById("tovik-email").value = arguments[0];
       document.getElementById("tovik-password").value = arguments[1];
       document.getElementById("tovik-signin").click();`,
      [OWNER.email, OWNER.password],
    );
    await waitFor("the sign-in", () => s.execute(`return !document.getElementById("tovik-signedin").hidden`), 15000);
  }
  await waitFor("the printer list", () =>
    s.execute(
      `const list = document.getElementById("printer-select");
       if (list.disabled || ![...list.options].some((o) => o.value === arguments[0])) return false;
       if (list.value !== arguments[0]) { list.value = arguments[0]; list.dispatchEvent(new Event("change")); }
       return list.value === arguments[0];`,
      [printer],
    ),
  );
  return s;
}

export async function enableAutoPrint(s) {
  await s.execute(`document.getElementById("real-auto-print").click()`);
  await waitFor("the confirmation", () => s.execute(`return !!document.getElementById("auto-print-enable")`));
  await s.execute(`document.getElementById("auto-print-enable").click()`);
  await waitFor("Auto Print on", () => s.execute(`return localStorage.getItem("tovik-label-real-auto-print-v1") === "true"`));
}

const post = (path, key, body) => postToBridge(path, key, body, EXTENSION);

// The stand-in extension: pairs once, then posts batches of real orders.
export async function extension(ctx) {
  const key = readFileSync(join(ctx.home, ".quorvane-software", "pairing-key"), "utf8").trim();
  const paired = await post("/pairing", key);
  if (!/^HTTP\/1\.1 200 /.test(paired)) throw new Error(`pairing refused: ${paired}`);
  return {
    async postOrders(orders) {
      const reply = await post("/real-orders", key, { format: "qvw-real-orders-v1", orders });
      if (!/^HTTP\/1\.1 200 /.test(reply)) throw new Error(`orders refused: ${reply}`);
      return reply;
    },
  };
}

let orderSeq = 0;
// Real order ids: 12 digits, unique across the run.
export function orders(count, buyer = "Buyer") {
  const base = Date.now() % 1e9;
  return Array.from({ length: count }, () => {
    orderSeq += 1;
    return { orderId: `9${String(base).padStart(9, "0")}${String(orderSeq).padStart(4, "0")}`, buyer: `${buyer} ${orderSeq}`, item: `Item ${orderSeq}`, type: "sale", createdAt: Date.now() };
  });
}

export function queueJobs(ctx) {
  try {
    return JSON.parse(readFileSync(join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero", "print-queue-v1.json"), "utf8")).jobs;
  } catch {
    return [];
  }
}

// CUPS job ids of a queue in a state: "completed", "not-completed" or "all".
export function cupsJobIds(printer, which = "all") {
  const out = execFileSync("lpstat", ["-W", which, "-o", printer], { encoding: "utf8" });
  return out
    .split("\n")
    .map((line) => new RegExp(`^${printer}-(\\d+)\\s`).exec(line))
    .filter(Boolean)
    .map((m) => Number(m[1]));
}

export const cupsPdfOutput = (jobId) => {
  const dir = process.env.TOVIK_CUPS_PDF_OUT ?? "/var/spool/tovik-test/cups-pdf";
  const name = readdirSync(dir).find((f) => f.endsWith(`-job_${jobId}.pdf`));
  return name ? join(dir, name) : null;
};

export const zebraOutputs = () => {
  const dir = process.env.TOVIK_ZEBRA_OUT ?? "/var/spool/tovik-test/zebra";
  return readdirSync(dir).filter((f) => f.endsWith(".zpl"));
};

// The program's own process (the driver's child) and everything below it.
export function programPids(session) {
  const children = (pid) => {
    try {
      return readdirSync(`/proc/${pid}/task`).flatMap((t) =>
        readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").split(" ").filter(Boolean).map(Number),
      );
    } catch {
      return [];
    }
  };
  const top = children(session.driver.pid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0].endsWith("tovik_label");
    } catch {
      return false;
    }
  });
  const all = [];
  const walk = (pid) => {
    all.push(pid);
    for (const c of children(pid)) walk(c);
  };
  top.forEach(walk);
  return { program: top[0], tree: all };
}

// Resident memory of a process tree in KiB (proportional set size where the kernel gives it).
export function treeMemoryKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      total += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

// A P6 PPM as { width, height, at(x, y) → [r, g, b] }.
export function readPpm(file) {
  const data = readFileSync(file);
  let pos = 0;
  const token = () => {
    while (/\s/.test(String.fromCharCode(data[pos]))) pos += 1;
    if (data[pos] === 0x23) {
      while (data[pos] !== 0x0a) pos += 1;
      return token();
    }
    const start = pos;
    while (!/\s/.test(String.fromCharCode(data[pos]))) pos += 1;
    return data.subarray(start, pos).toString();
  };
  if (token() !== "P6") throw new Error("not a P6 PPM");
  const width = Number(token());
  const height = Number(token());
  token();
  pos += 1;
  const pixels = data.subarray(pos);
  return { width, height, at: (x, y) => [...pixels.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// An RGBA PNG from a pixel function, as a data URL.
export function pngDataUrl(width, height, pixel) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) raw.set(pixel(x, y), y * (width * 4 + 1) + 1 + x * 4);
  }
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  return `data:image/png;base64,${png.toString("base64")}`;
}
