// The board's page in a real browser (Debian's headless Chromium, driven by
// playwright-core) against the real gateway on a fresh virtual board. Every
// control is clicked on the page and its effect read by an independent
// Modbus master (modbus_probe, libmodbus); what a master does is looked for
// on the page. Every wait is a bounded poll for a condition.
//
// Environment: VBOARD_BIN, GATEWAY_BIN, MODBUS_PROBE (paths), ARTIFACT_DIR
// (where the page's screenshot is kept), CHROMIUM (the browser, default
// Debian's), TEST_KEEP_BOARD=1 keeps the board directory.
import fs from "node:fs";
import path from "node:path";
import { browserBin, startBoard, until as poll } from "./board.mjs";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("skipped: no playwright-core in tests/browser/node_modules (scripts/browser-deps.sh installs it)");
  process.exit(77);
}

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const vboardBin = need("VBOARD_BIN");
const gatewayBin = need("GATEWAY_BIN");
const probeBin = need("MODBUS_PROBE");
const artifacts = process.env.ARTIFACT_DIR || process.cwd();

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
  return ok;
}

const until = (fn, timeoutMs, what) => poll(fn, timeoutMs, what, (m) => check(false, m));
const board = await startBoard({ vboardBin, gatewayBin, probeBin, failed: (m) => check(false, m) });
let browser = null;
try {
  if (!board.httpPort) throw new Error("no page");
  const url = board.url;
  console.log(`page at ${url}, Modbus TCP on ${board.tcpPort}`);

  browser = await chromium.launch({ executablePath: browserBin, headless: true, args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 1100 } });
  page.on("pageerror", (e) => check(false, `no script error on the page: ${e}`));
  await page.goto(url);
  const text = (id) => page.locator(`#${id}`).textContent();
  const wait = (what, fn, arg, timeoutMs = 30000) =>
    page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: 50 }).then(() => check(true, what),
      (e) => check(false, `${what}: ${e.message.split("\n")[0]}`));

  await wait("the page is live", () => document.getElementById("link").textContent === "live");

  // The run LED blinks: seen on, then off, then on again.
  for (const on of ["1", "0", "1"])
    await wait(`run LED ${on === "1" ? "on" : "off"}`, (v) => document.getElementById("led-run").dataset.on === v, on, 10000);

  // An input clicked on the page is the input a master reads, both ways.
  for (const on of [1, 0]) {
    await page.click("#input-2");
    check(await until(() => board.read(10002) === String(on) && board.read(40002) === String(on),
      10000, `master reads input 2 = ${on}`) !== null, `clicking input 2 sets it to ${on} for a master`);
    await wait(`page shows input 2 published as ${on}`,
      (v) => document.getElementById("pub-in-2").textContent === v, String(on));
  }

  // The temperature set on the page is the float a master reads.
  await page.fill("#temp-input", "-12.5");
  await page.click("#temp-set");
  check(await until(() => board.publishedFloat() === -12.5, 20000, "master reads -12.5 at 40031") !== null,
    "setting the temperature on the page changes the float a master reads");
  await wait("page shows -12.50 published", () => document.getElementById("temp-published").textContent === "-12.50");

  // A dead sensor set on the page: a master reads NaN, the page "no reading".
  for (const fault of ["fail", "silent"]) {
    await page.fill("#temp-input", "-12.5");
    await page.click("#temp-set");
    await wait("page shows -12.50 published", () => document.getElementById("temp-published").textContent === "-12.50");
    await page.click(`[data-testid=temp-${fault}]`);
    check(await until(() => Number.isNaN(board.publishedFloat()), 20000, `master reads NaN at 40031 (${fault})`) !== null,
      `a sensor set to ${fault} on the page is published as NaN`);
    await wait(`page shows no reading (${fault})`, () => document.getElementById("temp-published").textContent === "no reading");
  }

  // A silent radio: status 255, and back once it answers again.
  const before = await until(() => { const v = board.read(40009); return v !== null && v !== "255" && v; },
    30000, "radio status before");
  await page.click('[data-testid="radio-silent"]');
  check(await until(() => board.read(40009) === "255", 60000, "master reads 255 at 40009") !== null,
    "switching the radio to silent turns its status register to 255");
  await wait("page shows radio status 255", () => document.getElementById("radio-status").textContent === "255");
  await page.click('[data-testid="radio-ok"]');
  check(await until(() => board.read(40009) === before, 60000, `master reads ${before} at 40009`) !== null,
    `switching the radio back to ok returns its status register to ${before}`);

  // A master's coil write lights the output's lamp, and clearing puts it out.
  for (const on of [1, 0]) {
    check(board.write(1, on) !== null, `master writes coil 1 = ${on}`);
    await wait(`output 1 lamp ${on ? "lit" : "dark"}`,
      (v) => document.getElementById("output-1").classList.contains("on") === v, on === 1);
  }

  // A line fault chosen on the page strikes a master's frames on that line.
  const rtu = () => board.rtuRead(1, 40001);
  check(await until(() => rtu() !== null, 20000, "RTU master answered on line 1") !== null, "line 1 answers a master");
  await wait("page counts frames on line 1",
    () => /^[1-9]\d* in, [1-9]\d* out$/.test(document.getElementById("line-1-total").textContent));
  await page.selectOption("#line-1-fault", "corrupt");
  check(await until(() => fs.readFileSync(path.join(board.dir, "sim/rs485-1"), "utf8") === "corrupt\n", 5000,
    "sim/rs485-1 says corrupt") !== null, "the page's line fault is the one vboard line sets");
  check(await until(() => rtu() === null, 20000, "RTU master gets no answer") !== null,
    "a corrupted line leaves the master without an answer");
  await page.selectOption("#line-1-fault", "ok");
  check(await until(() => rtu() !== null, 20000, "RTU master answered again") !== null, "line 1 answers once the fault is cleared");

  // The register table shows the range asked for, as a master reads it.
  await page.fill("#reg-from", "40031");
  await page.fill("#reg-count", "2");
  await page.click("#regs-form button");
  const words = board.read(40031, 2).split(" ");
  await wait("register table shows 40031-40032 as a master reads them",
    (w) => document.querySelector('[data-testid="reg-40031"]')?.textContent === w[0] &&
      document.querySelector('[data-testid="reg-40032"]')?.textContent === w[1], words);

  // The rest of the board: watchdog, gateway, clock, console.
  const feeds = Number(await text("wd-feeds"));
  await wait("keepalives counted", (f) => Number(document.getElementById("wd-feeds").textContent) > f, feeds);
  check((await text("gw-running")) === "running", "the gateway shows as running");
  check(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(await text("clock-board")), "the board clock is shown");
  await wait("console shows the gateway's lines",
    () => document.getElementById("console").textContent.includes("open device successful."));

  // Figure: pushes a second, counted by the page over 3 s.
  const pushes = await page.evaluate(() => new Promise((resolve) => {
    const es = new EventSource("/events");
    let n = 0;
    es.onmessage = () => n++;
    setTimeout(() => { es.close(); resolve(n); }, 3000);
  }));
  console.log(`figure: ${(pushes / 3).toFixed(1)} pushes per second`);

  await page.fill("#temp-input", "21.5");
  await page.click("#temp-set");
  await wait("page shows 21.50 published", () => document.getElementById("temp-published").textContent === "21.50");
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = path.join(artifacts, "board-page.png");
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
} catch (e) {
  check(false, `the test ran to its end: ${e.stack || e}`);
} finally {
  if (browser) await browser.close();
  if (failures) console.log(board.log().split("\n").slice(-40).join("\n"));
  await board.stop();
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);
