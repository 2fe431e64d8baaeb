// Takes the README's picture of the board's page: a fresh board with the real
// gateway, a minute and a half of a moving temperature, some inputs, coils
// written and RS-485 traffic, then a screenshot in headless Chromium.
//   node tests/browser/screenshot.mjs [OUT.png]     (default docs/board-page.png)
// Binaries from build-plain unless VBOARD_BIN, GATEWAY_BIN, MODBUS_PROBE say otherwise.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { browserBin, startBoard, until } from "./board.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = (p) => path.join(repo, "build-plain", p);
const out = path.resolve(process.argv[2] || path.join(repo, "docs/board-page.png"));
const board = await startBoard({
  vboardBin: process.env.VBOARD_BIN || build("vboard/vboard"),
  gatewayBin: process.env.GATEWAY_BIN || build("gateway"),
  probeBin: process.env.MODBUS_PROBE || build("tests/modbus_probe"),
});
const browser = await chromium.launch({ executablePath: browserBin, headless: true, args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  await page.goto(board.url);
  const post = (p, fields) => page.evaluate(([p, f]) =>
    fetch(p + "?" + new URLSearchParams(f), { method: "POST", headers: { "X-Vboard": "1" } }), [p, fields]);
  await page.click("#input-1");
  await page.click("#input-3");
  board.write(2, 1);
  board.write(4, 1);
  await post("/line", { n: 3, mode: "noise" });
  const start = Date.now();
  let polling = true;
  const traffic = (async () => {
    while (polling) {
      board.rtuRead(1, 40011, 7);
      board.rtuRead(2, 40001, 4);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  while (Date.now() - start < 90000) {
    const t = (Date.now() - start) / 1000;
    await post("/temperature", { celsius: (24 + 6 * Math.sin(t / 12) + t / 30).toFixed(2) });
    await new Promise((r) => setTimeout(r, 2000));
  }
  await page.waitForFunction(() => document.getElementById("led-run").dataset.on === "1", null, { polling: 50 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: out, fullPage: true });
  polling = false;
  await traffic;
  console.log(`screenshot: ${out}`);
} finally {
  await browser.close();
  await board.stop();
}
