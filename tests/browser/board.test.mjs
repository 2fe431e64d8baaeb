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
import net from "node:net";
import { createRequire } from "node:module";
import path from "node:path";
import { spawnSync } from "node:child_process";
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
  // A browser beside busy processes may take minutes over a click or a
  // full-page screenshot; what the page must do in time, the checks give
  // their own time for.
  const newPage = async (options) => {
    const p = await browser.newPage(options);
    p.setDefaultTimeout(180000);
    return p;
  };
  const page = await newPage({ viewport: { width: 1280, height: 1100 } });
  page.on("pageerror", (e) => check(false, `no script error on the page: ${e}`));
  // The page runs under its own content policy: anything it blocks is a fault.
  page.on("console", (m) => {
    if (m.type() === "error" && /Content.Security.Policy|Refused to/i.test(m.text()))
      check(false, `the page keeps to its content policy: ${m.text()}`);
  });
  // Before its first update the page knows nothing of the board: the
  // switches and lamps say so rather than "off".
  const blind = await newPage();
  await blind.route("**/events?*", () => {}); // never answered
  await blind.goto(url);
  const unknown = await blind.evaluate(() => [1, 2, 3, 4].every((n) =>
    document.getElementById(`input-${n}`).textContent.includes("unknown") && document.getElementById(`input-${n}`).disabled &&
    document.getElementById(`output-${n}`).textContent.includes("unknown")));
  check(unknown, "before the first update the inputs and outputs read as unknown, and inputs cannot be switched");
  await blind.close();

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
    await wait(`the plot's summary says there is no reading now (${fault})`,
      () => document.getElementById("temp-summary").textContent.includes("now no reading"), null, 20000);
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
  // Moving through the faults with the keyboard sets none; Enter sets the one at hand.
  const linePosts = [];
  const onRequest = (r) => { if (r.url().includes("/line?")) linePosts.push(new URL(r.url()).searchParams.get("mode")); };
  page.on("request", onRequest);
  await page.focus('[data-testid="line-1-ok"]');
  for (const key of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowRight", "ArrowUp", "Home", "End"])
    await page.keyboard.press(key);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  check(await until(() => linePosts.length > 0, 5000, "a line fault posted") !== null &&
    linePosts.join(",") === "drop", `arrow keys set no line fault, Enter on "drop" sets it (posted: ${linePosts.join(",")})`);
  page.off("request", onRequest);
  check(await until(() => fs.readFileSync(path.join(board.dir, "sim/rs485-1"), "utf8") === "drop\n", 5000,
    "sim/rs485-1 says drop") !== null, "the fault set by the keyboard is the one vboard line sets");
  await page.click('[data-testid="line-1-corrupt"]');
  check(await until(() => fs.readFileSync(path.join(board.dir, "sim/rs485-1"), "utf8") === "corrupt\n", 5000,
    "sim/rs485-1 says corrupt") !== null, "the page's line fault is the one vboard line sets");
  check(await until(() => rtu() === null, 20000, "RTU master gets no answer") !== null,
    "a corrupted line leaves the master without an answer");
  await page.click('[data-testid="line-1-ok"]');
  check(await until(() => rtu() !== null, 20000, "RTU master answered again") !== null, "line 1 answers once the fault is cleared");

  // The register table shows the range asked for, as a master reads it.
  await page.fill("#reg-from", "40031");
  await page.fill("#reg-count", "2");
  await page.click("#regs-form button");
  const words = board.read(40031, 2).split(" ");
  await wait("register table shows 40031-40032 as a master reads them",
    (w) => document.querySelector('[data-testid="reg-40031"]')?.textContent === w[0] &&
      document.querySelector('[data-testid="reg-40032"]')?.textContent === w[1], words);

  // A value typed and not shown is not what a reconnect asks for.
  await page.fill("#reg-from", "99999");
  await page.evaluate(() => streamAbort.abort()); // the stream breaks off
  await wait("after a reconnect with an unsubmitted range the page is live on the range shown",
    () => document.getElementById("link").textContent === "live" && document.getElementById("regs").dataset.from === "40031" &&
      document.getElementById("regs-error").textContent === "");
  // Shown, it is refused (by the browser, from the field's bounds) and the range shown stays.
  await page.click("#regs-show");
  check(await page.evaluate(() => !document.getElementById("reg-from").checkValidity() &&
    document.getElementById("regs").dataset.from === "40031" && document.getElementById("link").textContent === "live"),
  "a range out of bounds is refused and the range shown stays");
  // A range that reaches past the last holding register ends there, saying so.
  await page.fill("#reg-from", "49990");
  await page.fill("#reg-count", "32");
  await page.click("#regs-show");
  await wait("a range past 49999 shows 49990-49999 and says where the registers end",
    () => document.querySelectorAll("#regs [data-testid^=reg-4]:not([data-testid$=hex]):not([data-testid$=float])").length === 10 &&
      /^\d+$/.test(document.querySelector('[data-testid="reg-49999"]')?.textContent) &&
      document.querySelector('[data-testid="regs-past"]')?.textContent.startsWith("49999 is the last holding register: the 22"));
  await page.fill("#reg-from", "40031");
  await page.fill("#reg-count", "2");
  await page.click("#regs-show");

  // The rest of the board: watchdog, gateway, clock, console.
  const feeds = Number(await text("wd-feeds"));
  await wait("keepalives counted", (f) => Number(document.getElementById("wd-feeds").textContent) > f, feeds);
  await wait("the gateway shows as running", () => document.getElementById("gw-running").textContent === "running");
  check(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(await text("clock-board")), "the board clock is shown");
  // The page keeps the console's last lines, so its start-up lines may be
  // gone by now on a busy host: a request on line 1 makes a line of its own.
  check(rtu() !== null, "line 1 answers a master for the console");
  await wait("console shows the gateway's lines",
    () => /^recv rs485-1:/m.test(document.getElementById("console").textContent));

  // A refused temperature says why, and the input follows the sensor again.
  await page.fill("#temp-input", "20.5");
  await page.click("#temp-set");
  await wait("page shows 20.50 published", () => document.getElementById("temp-published").textContent === "20.50");
  const sensor = "20.5";
  for (const [value, why] of [["128", "outside the sensor's range (-128 to 127.9375 C): 128"],
    ["warm", "not a number of degrees Celsius: warm"]]) {
    await page.fill("#temp-input", value);
    await page.click("#temp-set");
    await wait(`refusing ${value} says why`, (w) => document.getElementById("temp-error").textContent.includes(w), why);
    check((await text("toast-text")) === "", `refusing ${value} is said once, beside the field, not in the toast too`);
    await wait(`after refusing ${value} the input follows the sensor`,
      (v) => document.getElementById("temp-input").value === v, sensor);
  }
  // The whole range vboard set-temp takes.
  for (const value of ["-128", "127.9375"]) {
    await page.fill("#temp-input", value);
    await page.click("#temp-set");
    check(await until(() => board.publishedFloat() === Number(value), 20000, `master reads ${value}`) !== null,
      `the page sets ${value} °C`);
  }
  check((await text("temp-error")) === "", "a value taken clears the refusal");
  // As a phone's keypad types it, and between the sensor's steps: the field
  // shows what was taken, and the page says what the sensor keeps.
  for (const [typed, kept, note] of [["25,5", "25.5", "25,5 taken as 25.5 °C"], ["25.03", "25", "25.03 kept as 25"]]) {
    await page.fill("#temp-input", typed);
    await page.click("#temp-set");
    await wait(`${typed} is shown as ${kept}, and said why`, ([k, n]) => document.getElementById("temp-input").value === k &&
      document.getElementById("temp-note").textContent.startsWith(n), [kept, note]);
    check(await until(() => board.publishedFloat() === Number(kept), 20000, `master reads ${kept}`) !== null,
      `${typed} typed on the page is ${kept} for a master`);
  }
  await page.fill("#temp-input", "127.9375");
  await page.click("#temp-set");
  await until(() => board.publishedFloat() === 127.9375, 20000, "master reads 127.9375 again");

  // The register table names what the gateway does with a register, in hex
  // beside decimal, and decodes the temperature pair as a master does.
  await wait("register 40031 named, in hex, with its float",
    () => document.querySelector('[data-testid="reg-40031"]')?.parentElement.textContent.includes("temperature lo") &&
      /^0x[0-9A-F]{4}$/.test(document.querySelector('[data-testid="reg-40031-hex"]').textContent) &&
      document.querySelector('[data-testid="reg-40032-float"]').textContent.startsWith("= 127.94 °C"));

  // 40009 in words.
  await page.click('[data-testid="radio-silent"]');
  await wait("40009 reads as not answering (255)",
    () => document.getElementById("radio-meaning").textContent === "not answering (255)", null, 60000);
  await page.click('[data-testid="radio-ok"]');
  await wait("40009 reads as answering (1)",
    () => document.getElementById("radio-meaning").textContent === "answering (1)", null, 60000);

  // The console: the radio's lines hidden, a filter, and a pause.
  await wait("console shows the radio's exchanges", () => /^send:/m.test(document.getElementById("console").textContent));
  await page.check("#hide-radio");
  check(!/^(send|recv):/m.test(await text("console")), "hiding the radio's lines leaves none of them");
  check(rtu() !== null, "line 1 answers a master for the filter");
  await page.fill("#console-filter", "recv rs485-1");
  await wait("the filter shows only what matches", () => {
    const shown = document.getElementById("console").textContent.trim().split("\n");
    return shown.some((l) => l.length > 0) && shown.every((l) => l.includes("recv rs485-1"));
  });
  await page.fill("#console-filter", "");
  await page.uncheck("#hide-radio");
  await page.click("#console-pause");
  const paused = await text("console");
  await wait("new console lines arrive while paused",
    () => /paused: [1-9]\d* new since$/.test(document.getElementById("console-count").textContent));
  check((await text("console")) === paused, "a paused console stays as it was");
  await page.click("#console-pause");

  // What was set, from where.
  await wait("the page logs what it set", () =>
    document.getElementById("settings").textContent.includes("page: temperature 127.9375"));
  check(spawnSync(vboardBin, ["set-temp", board.dir, "21.5"]).status === 0, "vboard set-temp 21.5");
  await wait("a command's setting is logged too", () =>
    document.getElementById("settings").textContent.includes("command line: temperature 21.5"));

  // Where to connect.
  check((await text("addr-tcp")) === `127.0.0.1:${board.tcpPort}`, "the page names the Modbus TCP address and port");
  check((await page.locator("#connect-lines").textContent()).includes(path.join(board.dir, "bus/rs485-4")),
    "the page names the RS-485 master ports");

  // A control that gets no answer says so on the page.
  await page.route("**/radio?*", () => {}); // never answered
  await page.click('[data-testid="radio-transparent"]');
  await wait("an unanswered control says so", () =>
    document.getElementById("toast").textContent.startsWith("no answer from the board within 4 s"), null, 15000);
  await page.unroute("**/radio?*");

  // No other site may frame the page.
  const framer = await newPage();
  await framer.setContent(`<iframe src="${url}"></iframe>`); // waits for the frame's load too
  const framed = await framer.frames()[1]?.evaluate(() => document.title).catch(() => "(blocked)");
  check(framed !== "Virtual board", `the page refuses to be framed (frame title: ${JSON.stringify(framed)})`);
  await framer.close();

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
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);

  // The plot's axis: one outlier among a minute of ordinary values is
  // marked at its edge and does not squash the rest. Drawn from a history
  // of our own, at once, before the page's stream adds to it.
  // The plot's text alternative is read in the same breath: the next
  // sample redraws both.
  const { scale, label } = await page.evaluate(() => {
    const t = Date.now();
    history.length = 0;
    for (let i = 0; i < 60; i++) history.push([t - (60 - i) * 1000, i === 30 ? 120 : 21 + (i % 5) * 0.25]);
    plot();
    return {
      scale: document.getElementById("temp-summary").textContent,
      label: document.getElementById("temp-plot").getAttribute("aria-label"),
    };
  });
  const axis = /the axis runs (-?[\d.]+) to (-?[\d.]+) °C, 1 point beyond it/.exec(scale);
  check(axis && Number(axis[1]) > 18 && Number(axis[2]) < 25 && scale.includes("21.00 to 120.00 °C"),
    `one outlier does not squash the plot's axis (${scale})`);
  check(label === scale, "the plot's text alternative is its summary");
  // A dead sensor's minute and a stopped gateway's are gaps in the line,
  // not a straight line across them; the summary says what is now.
  const gap = await page.evaluate(() => {
    const t = Date.now();
    history.length = 0;
    // 0-19 s: readings; 20-29 s: no reading; 30-39 s: readings; 40-49 s:
    // no points (the gateway did not run); 50-54 s: readings; 55-59 s: no reading.
    for (let i = 0; i < 60; i++) {
      if (i >= 40 && i < 50) continue;
      history.push([t - (60 - i) * 1000, (i >= 20 && i < 30) || i >= 55 ? null : 21 + (i % 3) * 0.5]);
    }
    plot();
    const c = document.getElementById("temp-plot"), g = c.getContext("2d");
    const span = 60000, left = 44 * devicePixelRatio, w = c.width;
    const column = (ms) => { // blue line pixels in the plot's column at ms before now
      const x = Math.round(left + (w - left - 8 * devicePixelRatio) * (1 - ms / span));
      const d = g.getImageData(x, 0, 1, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 80 && d[i + 1] < 120) n++;
      return n;
    };
    return { reading: column(50000), dead: column(35000), stopped: column(15000), summary: document.getElementById("temp-summary").textContent };
  });
  check(gap.reading > 0 && gap.dead === 0 && gap.stopped === 0,
    `the plot leaves gaps where there was no reading or no point (line pixels: ${JSON.stringify(gap)})`);
  check(gap.summary.includes("now no reading") && gap.summary.includes("gaps where there was no reading"),
    `the plot's summary says there is no reading now, and that there are gaps (${gap.summary})`);
  // Outliers at the bottom edge, one a second (ten minutes' points, so that
  // several are beyond the axis): their labels do not run into each other.
  const labels = await page.evaluate(() => {
    const t = Date.now();
    history.length = 0;
    for (let i = 0; i < 600; i++) history.push([t - (600 - i) * 1000, i >= 400 && i < 410 ? -40 - i / 10 : 21 + (i % 5) * 0.25]);
    const drawn = [];
    const g = document.getElementById("temp-plot").getContext("2d");
    const fill = g.fillText;
    g.fillText = function (text, x, y) { drawn.push({ text, x, y, w: this.measureText(text).width }); return fill.call(this, text, x, y); };
    try { plot(); } finally { g.fillText = fill; }
    return drawn.filter((d) => /^-\d+\.\d$/.test(d.text) && Number(d.text) < -60);
  });
  const overlap = labels.some((a, i) => labels.some((b, j) => j > i && Math.abs(a.y - b.y) < 10 && a.x < b.x + b.w && b.x < a.x + a.w));
  check(labels.length >= 1 && !overlap, `outlier labels at the bottom edge do not overlap (${JSON.stringify(labels.map((l) => l.text))})`);

  // Accessibility, by axe-core in the page, at desktop and at phone width.
  const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
  const audit = async (p, what) => {
    await p.evaluate(axeSource);
    const found = await p.evaluate(() =>
      window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] } })
        .then((r) => r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).slice(0, 4).join(", ")}`)));
    check(found.length === 0, `${what}: no accessibility violations${found.length ? ` (${found.join("; ")})` : ""}`);
  };
  await audit(page, "desktop");

  // A phone, 390 px wide: nothing scrolls sideways, and the controls still work.
  const phone = await newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  phone.on("pageerror", (e) => check(false, `no script error on the phone: ${e}`));
  await phone.goto(url);
  await phone.waitForFunction(() => document.getElementById("link").textContent === "live", null, { polling: 50 });
  await phone.waitForFunction(() => document.querySelectorAll("#regs > div").length > 0 &&
    document.querySelectorAll("#lines tr").length === 4, null, { polling: 50 });
  const wide = await phone.evaluate(() => {
    const page = document.documentElement.scrollWidth - document.documentElement.clientWidth;
    const over = [...document.querySelectorAll("body *")].filter((e) => e.getBoundingClientRect().right > innerWidth + 1)
      .slice(0, 5).map((e) => e.id || e.tagName);
    return { page, over };
  });
  check(wide.page <= 0 && wide.over.length === 0, `at 390 px nothing reaches past the screen (${JSON.stringify(wide)})`);
  await phone.tap("#input-4");
  check(await until(() => board.read(10004) === "1", 10000, "master reads input 4 = 1") !== null, "an input tapped on the phone is set");
  await phone.tap("#input-4");
  // Every control a finger can hit is at least 24 px each way.
  const small = await phone.evaluate(() => [...document.querySelectorAll("button, select, input, summary")]
    .filter((e) => e.offsetParent !== null).map((e) => ({ id: e.id || e.dataset.testid || e.textContent.trim(), r: e.getBoundingClientRect() }))
    .filter(({ r }) => r.width < 24 || r.height < 24).map(({ id, r }) => `${id} ${Math.round(r.width)}x${Math.round(r.height)}`));
  check(small.length === 0, `at 390 px every control is at least 24 x 24 px (${small.slice(0, 6).join(", ")})`);
  // A refused temperature is said beside the field; the toast keeps clear of it.
  await phone.fill("#temp-input", "warm");
  await phone.tap("#temp-set");
  await phone.waitForFunction(() => document.getElementById("temp-error").textContent.includes("warm"), null, { polling: 50 });
  check(await phone.evaluate(() => getComputedStyle(document.getElementById("toast")).display === "none"),
    "at 390 px a refused temperature leaves the toast shut");
  // A later control taken clears an earlier refusal's toast.
  await phone.route("**/radio?*", (r) => r.fulfill({ status: 409, body: "no dev/pio on board\n" }));
  await phone.tap('[data-testid="radio-silent"]');
  await phone.waitForFunction(() => document.getElementById("toast-text").textContent.includes("no dev/pio"), null, { polling: 50 });
  const toastBox = await phone.evaluate(() => document.getElementById("toast").getBoundingClientRect().width);
  check(toastBox >= 390 - 24, `at 390 px the toast takes the screen's width (${Math.round(toastBox)} px)`);
  await phone.unroute("**/radio?*");
  await phone.tap('[data-testid="radio-ok"]');
  await phone.waitForFunction(() => getComputedStyle(document.getElementById("toast")).display === "none", null, { polling: 50 })
    .then(() => check(true, "a control taken after a refusal clears its toast"),
      (e) => check(false, `a control taken after a refusal clears its toast: ${e.message.split("\n")[0]}`));
  await audit(phone, "390 px");
  await phone.evaluate(() => window.scrollTo(0, 0)); // the header is sticky: at the top of the picture
  await phone.screenshot({ path: path.join(artifacts, "board-page-390.png"), fullPage: true });
  console.log(`screenshot: ${path.join(artifacts, "board-page-390.png")}`);
  await phone.close();

  // 16 connections that trickle a header line now and then and never end
  // their request: the page still loads, stays live, and its controls act.
  const trickling = [];
  for (let i = 0; i < 16; i++) {
    const s = net.connect(board.httpPort, "127.0.0.1");
    s.on("error", () => {});
    s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${board.httpPort}\r\n`);
    trickling.push(s);
  }
  const drip = setInterval(() => trickling.forEach((s) => s.writable && s.write("X")), 200);
  await page.reload();
  await wait("with 16 trickling connections the page loads and is live",
    () => document.getElementById("link").textContent === "live");
  await page.click("#input-3");
  check(await until(() => board.read(10003) === "1", 10000, "master reads input 3 = 1") !== null,
    "with 16 trickling connections a click on the page takes effect");
  // A click sets the opposite of what the page shows: it must show the
  // first click's effect before the second means "off".
  await wait("and the page shows input 3 on", () => document.getElementById("input-3").getAttribute("aria-pressed") === "true");
  await page.click("#input-3");
  check(await until(() => board.read(10003) === "0", 10000, "master reads input 3 = 0") !== null,
    "and the next one too");
  clearInterval(drip);
  trickling.forEach((s) => s.destroy());

  // A page whose stream stops coming says so, and is live again when it comes back.
  process.kill(board.pid, "SIGSTOP");
  await wait("a stopped board shows as stalled", () => document.getElementById("link").textContent === "stalled", null, 15000);
  // Its values are marked stale, and the mark stays in sight wherever the page is scrolled.
  const stale = await page.evaluate(() => {
    window.scrollTo(0, document.body.scrollHeight);
    const r = document.getElementById("stale-note").getBoundingClientRect();
    return { marked: document.body.classList.contains("stale"), note: document.getElementById("stale-note").textContent,
      inSight: r.height > 0 && r.top >= 0 && r.bottom <= innerHeight };
  });
  check(stale.marked && stale.inSight && /^values shown are from \d\d:\d\d:\d\d, not live$/.test(stale.note),
    `a stalled page marks its values stale, in sight at the page's end (${JSON.stringify(stale)})`);
  await page.evaluate(() => window.scrollTo(0, 0));
  process.kill(board.pid, "SIGCONT");
  await wait("and as live once it runs again", () => document.getElementById("link").textContent === "live");
  check(!(await page.evaluate(() => document.body.classList.contains("stale"))), "and its values are no longer marked stale");

  // A gateway whose main cycle is stuck does not read as running; one that
  // crashed and was started again says so.
  const gatewayPid = () => Number(fs.readFileSync(path.join(board.dir, "gateway.pid"), "utf8"));
  const hungPid = gatewayPid();
  process.kill(hungPid, "SIGSTOP");
  await wait("a gateway stopped in its tracks reads as not responding",
    () => document.getElementById("gw-running").textContent === "not responding" &&
      /^no keepalive for \d+ s/.test(document.getElementById("gw-why").textContent), null, 12000);
  process.kill(hungPid, "SIGCONT");
  await wait("and as running once it goes on", () => document.getElementById("gw-running").textContent === "running");
  const [crashes, resets] = [Number(await text("gw-restarts")), await text("wd-restarts")];
  process.kill(gatewayPid(), "SIGSEGV");
  await wait("a crashed gateway started again is counted and said how it ended",
    (n) => Number(document.getElementById("gw-restarts").textContent) === n &&
      document.getElementById("gw-last").textContent.includes("killed by signal 11 (SIGSEGV)") &&
      document.getElementById("gw-running").textContent === "running", crashes + 1, 30000);
  check((await text("wd-restarts")) === resets, "a crash is no restart by the watchdog");
  check(await until(() => board.read(40001) !== null, 30000, "the gateway answers a master after its restart") !== null,
    "the gateway answers again after its restart");

  // Past the streams the board takes (held here by a client of our own,
  // since a browser opens only a few connections to one host), a page says
  // why it has none, and takes one once they are let go.
  const held = [];
  let last = "";
  while (held.length < 24 && last !== "503") {
    const s = net.connect(board.httpPort, "127.0.0.1");
    s.on("error", () => {});
    last = await new Promise((resolve) => {
      let got = "";
      const head = (d) => {
        got += d;
        const m = /^HTTP\/1\.1 (\d+)/.exec(got);
        if (m) { s.off("data", head); s.resume(); resolve(m[1]); }
      };
      s.on("data", head);
      s.on("close", () => resolve("closed"));
      s.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${board.httpPort}\r\n\r\n`);
    });
    held.push(s);
  }
  check(last === "503", `past ${held.length - 1} streams the board refuses one with 503 (got ${last})`);
  const late = await newPage();
  await late.goto(url);
  await late.waitForFunction(() => document.getElementById("link-why").textContent.includes("too many pages open on this board"),
    null, { polling: 50, timeout: 30000 }).then(() => check(true, "a page refused a stream says why"),
    (e) => check(false, `a page refused a stream says why: ${e.message.split("\n")[0]}`));
  // The countdown is apart from the announced reason, which so does not
  // change every second, nor at every try.
  await late.waitForFunction(() => /too many pages open on this board/.test(document.getElementById("link-why").textContent) &&
    /^trying again (in \d+ s|now)$/.test(document.getElementById("link-retry").textContent), null, { polling: 50, timeout: 30000 })
    .then(() => check(true, "and when it tries again"), async (e) => check(false,
      `and when it tries again: ${e.message.split("\n")[0]} (it says: ${await late.locator("#link-why").textContent()})`));
  check(!/\d+ s/.test(await late.locator("#link-why").textContent()) &&
    await late.evaluate(() => !document.getElementById("link-retry").closest("[aria-live], [role=status], [role=alert]")),
  "the countdown is not in a live region, and the reason carries none");
  // Over a whole try (refused again), the announced reason and the link's word stay as they are.
  await late.evaluate(() => {
    window.announced = 0;
    window.tries = 0;
    const seen = new MutationObserver(() => window.announced++);
    for (const id of ["link", "link-why"])
      seen.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    new MutationObserver(() => { if (document.getElementById("link-retry").textContent === "trying again now") window.tries++; })
      .observe(document.getElementById("link-retry"), { childList: true, characterData: true, subtree: true });
  });
  await late.waitForFunction(() => window.tries >= 1 && /^trying again in \d+ s$/.test(document.getElementById("link-retry").textContent),
    null, { polling: 50, timeout: 40000 }).then(async () => {
    const n = await late.evaluate(() => window.announced);
    check(n === 0, `a try that is refused again announces nothing new (${n} changes to the link's word and reason)`);
  }, (e) => check(false, `a try that is refused again announces nothing new: ${e.message.split("\n")[0]}`));
  await audit(late, "not connected");
  held.forEach((s) => s.destroy());
  await late.waitForFunction(() => document.getElementById("link").textContent === "live", null, { polling: 50, timeout: 60000 })
    .then(() => check(true, "the refused page goes live once a stream is free"),
      (e) => check(false, `the refused page goes live once a stream is free: ${e.message.split("\n")[0]}`));
  await late.close();
} catch (e) {
  check(false, `the test ran to its end: ${e.stack || e}`);
} finally {
  if (browser) await browser.close();
  if (failures) console.log(board.log().split("\n").slice(-40).join("\n"));
  await board.stop();
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);
