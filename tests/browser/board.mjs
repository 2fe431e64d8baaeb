// A fresh virtual board with the real gateway, and an independent Modbus
// master for it, for the scripts that drive the board's page.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const browserBin = process.env.CHROMIUM ||
  (fs.existsSync("/usr/lib/chromium/chromium") ? "/usr/lib/chromium/chromium" : "/usr/bin/chromium");

// Polls fn every 50 ms until it returns a truthy value or timeout passes;
// null then, after calling failed with what it waited for.
export async function until(fn, timeoutMs, what, failed = (m) => console.log(`FAIL ${m}`)) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      failed(`${what} (within ${timeoutMs / 1000} s; last: ${last})`);
      return null;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The master (modbus_probe): what it read, or null when the gateway did not answer.
export function probe(probeBin, ...args) {
  const r = spawnSync(probeBin, args.map(String), { encoding: "utf8", timeout: 10000 });
  return r.status === 0 ? r.stdout.trim() : null;
}

// Starts "vboard run" on a new directory with its page on a free port and
// waits until the page and the gateway answer.
export async function startBoard({ vboardBin, gatewayBin, probeBin, failed }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vboard-browser-"));
  const tcpPort = await freePort();
  // Not the board's own 802, which another board on this machine may want.
  const tlsPort = await freePort();
  const log = path.join(root, "vboard.log");
  const out = fs.openSync(log, "w");
  // As the system tests do: TEST_GATEWAY_BIN and TEST_GATEWAY_EMULATOR put
  // the board build's gateway under qemu-arm in place of the host's.
  const env = { ...process.env, GATEWAY_TCP_PORT: String(tcpPort), GATEWAY_TLS_PORT: String(tlsPort),
    VBOARD_GATEWAY: process.env.TEST_GATEWAY_BIN || gatewayBin };
  if (process.env.TEST_GATEWAY_EMULATOR) env.VBOARD_EMULATOR = process.env.TEST_GATEWAY_EMULATOR;
  const child = spawn(vboardBin, ["run", path.join(root, "board"), "--http", "0"], {
    env,
    stdio: ["ignore", out, out],
  });
  const board = {
    pid: child.pid,
    root,
    dir: path.join(root, "board"),
    tcpPort,
    log: () => fs.readFileSync(log, "utf8"),
    read: (ref, count = 1) => probe(probeBin, "tcp", tcpPort, "read", ref, count),
    write: (ref, value) => probe(probeBin, "tcp", tcpPort, "write", ref, value),
    rtuRead: (line, ref, count = 1) =>
      probe(probeBin, "rtu", path.join(root, `board/bus/rs485-${line}`), "read", ref, count),
    // The float the gateway publishes at 40031-40032, low word first.
    publishedFloat() {
      const words = board.read(40031, 2);
      if (!words) return null;
      const [lo, hi] = words.split(" ").map(Number);
      const b = Buffer.alloc(4);
      b.writeUInt32LE(((hi << 16) | lo) >>> 0);
      return b.readFloatLE(0);
    },
    async stop() {
      child.kill("SIGTERM");
      await until(() => child.exitCode !== null || child.signalCode !== null, 15000, "vboard stops", failed);
      if (!process.env.TEST_KEEP_BOARD) fs.rmSync(root, { recursive: true, force: true });
    },
  };
  const portFile = path.join(root, "board/http_port");
  board.httpPort = await until(() => fs.existsSync(portFile) && Number(fs.readFileSync(portFile, "utf8")),
    20000, "vboard prints the page's port", failed);
  if (board.httpPort)
    await until(() => board.read(40001) !== null, 30000, "the gateway answers a master", failed);
  board.url = `http://127.0.0.1:${board.httpPort}/`;
  return board;
}
