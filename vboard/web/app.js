// The board's page: shows each event the board pushes, and sends what a
// person sets to the board (the same checks as the vboard commands).
"use strict";

const $ = (id) => document.getElementById(id);
const history = []; // [host ms, published °C]
const consoleLines = [];
let tempEdited = false; // typed into and not yet set
let stream = null;

function post(path, fields) {
  const q = new URLSearchParams(fields).toString();
  return fetch(path + "?" + q, { method: "POST", headers: { "X-Vboard": "1" } })
    .then((r) => r.text().then((t) => { if (!r.ok) toast(t); }))
    .catch((e) => toast(String(e)));
}

let toastTimer = 0;
function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.style.display = "block";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.style.display = "none"; }, 4000);
}

function lit(el, on) { el.classList.toggle("on", !!on); el.dataset.on = on ? "1" : "0"; }

function seconds(ms) {
  return ms < 1000 ? ms + " ms" : (ms / 1000).toFixed(1) + " s";
}

function showLines(lines) {
  const body = $("lines");
  if (body.children.length !== lines.length) {
    body.innerHTML = "";
    for (const l of lines) {
      const tr = document.createElement("tr");
      tr.innerHTML = `<td>rs485-${l.n}</td><td><select data-testid="line-${l.n}-fault" id="line-${l.n}-fault">` +
        ["ok", "drop", "corrupt", "noise"].map((m) => `<option>${m}</option>`).join("") +
        `</select></td><td class="num" id="line-${l.n}-in"></td><td class="num" id="line-${l.n}-out"></td>` +
        `<td class="num" id="line-${l.n}-total"></td>`;
      body.appendChild(tr);
      $(`line-${l.n}-fault`).addEventListener("change", (e) => post("/line", { n: l.n, mode: e.target.value }));
    }
  }
  for (const l of lines) {
    const sel = $(`line-${l.n}-fault`);
    if (document.activeElement !== sel) sel.value = l.fault;
    sel.disabled = !l.served;
    $(`line-${l.n}-in`).textContent = l.served ? l.to_gateway_fps.toFixed(1) + " /s" : "not served";
    $(`line-${l.n}-out`).textContent = l.served ? l.from_gateway_fps.toFixed(1) + " /s" : "";
    $(`line-${l.n}-total`).textContent = l.served ? `${l.to_gateway} in, ${l.from_gateway} out` : "";
  }
}

function plot() {
  const c = $("temp-plot");
  const w = c.width = c.clientWidth * devicePixelRatio;
  const h = c.height = c.clientHeight * devicePixelRatio;
  const g = c.getContext("2d");
  g.clearRect(0, 0, w, h);
  const now = history.length ? history[history.length - 1][0] : Date.now();
  // From the first point, one to ten minutes back.
  const span = Math.min(600000, Math.max(60000, history.length ? now - history[0][0] : 0));
  const pts = history.filter((p) => p[0] >= now - span && p[1] !== null);
  let lo = Math.min(...pts.map((p) => p[1])), hi = Math.max(...pts.map((p) => p[1]));
  if (!pts.length) { lo = 20; hi = 30; }
  if (hi - lo < 2) { const m = (hi + lo) / 2; lo = m - 1; hi = m + 1; }
  const pad = (hi - lo) * 0.1; lo -= pad; hi += pad;
  const x = (t) => 40 * devicePixelRatio + (w - 48 * devicePixelRatio) * (1 - (now - t) / span);
  const y = (v) => h - 14 * devicePixelRatio - (h - 24 * devicePixelRatio) * (v - lo) / (hi - lo);
  g.font = `${10 * devicePixelRatio}px system-ui`;
  g.fillStyle = "#6a7682"; g.strokeStyle = "#e1e6ea"; g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const v = lo + (hi - lo) * i / 4;
    g.beginPath(); g.moveTo(x(now - span), y(v)); g.lineTo(w, y(v)); g.stroke();
    g.fillText(v.toFixed(1), 2, y(v) + 3);
  }
  const step = span > 300000 ? 120000 : span > 120000 ? 60000 : 15000;
  for (let t = 0; t <= span; t += step) {
    const label = t === 0 ? "now" : t % 60000 ? `-${t / 1000} s` : `-${t / 60000} min`;
    g.fillText(label, Math.max(0, x(now - t) - 14 * devicePixelRatio), h - 2);
  }
  g.strokeStyle = "#2563eb"; g.lineWidth = 2 * devicePixelRatio; g.beginPath();
  pts.forEach((p, i) => (i ? g.lineTo(x(p[0]), y(p[1])) : g.moveTo(x(p[0]), y(p[1]))));
  g.stroke();
}

function showTable(t) {
  const regs = $("regs");
  if (regs.children.length !== t.values.length || regs.dataset.from !== String(t.from)) {
    regs.innerHTML = "";
    regs.dataset.from = t.from;
    t.values.forEach((_, i) => {
      const d = document.createElement("div");
      d.innerHTML = `<span class="ref">${String(t.from + i).padStart(5, "0")}</span><span data-testid="reg-${t.from + i}"></span>`;
      regs.appendChild(d);
    });
  }
  t.values.forEach((v, i) => { regs.children[i].lastChild.textContent = v === null ? "-" : v; });
}

function showConsole(lines) {
  if (!lines.length) return;
  const pre = $("console");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  consoleLines.push(...lines);
  consoleLines.splice(0, Math.max(0, consoleLines.length - 200));
  pre.innerHTML = "";
  for (const l of consoleLines) {
    const s = document.createElement("span");
    if (l.error) s.className = "err";
    s.textContent = l.text + "\n";
    pre.appendChild(s);
  }
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

function show(ev) {
  const b = ev.board;
  lit($("led-run"), b.leds.run === "1");
  lit($("led-err"), b.leds.err === "1");
  $("reset-level").textContent = b.radio_reset.level;
  $("reset-writes").textContent = b.radio_reset.writes;
  for (let i = 0; i < 4; i++) {
    $(`input-${i + 1}`).setAttribute("aria-pressed", b.inputs[i] ? "true" : "false");
    $(`pub-in-${i + 1}`).textContent = b.published_inputs[i];
    lit($(`output-${i + 1}`), b.outputs[i]);
  }
  // null: the gateway publishes NaN, no reading of the sensor.
  const reading = b.published_temperature !== null;
  $("temp-published").textContent = reading ? b.published_temperature.toFixed(2) : "no reading";
  $("temp-unit").hidden = !reading;
  const fault = b.temperature === "fail" || b.temperature === "silent";
  $("temp-sensor").textContent = fault ? `${b.temperature} (dead sensor)` : `${b.temperature} °C`;
  for (const btn of document.querySelectorAll(".temp-fault")) btn.classList.toggle("active", btn.dataset.fault === b.temperature);
  if (!tempEdited && document.activeElement !== $("temp-input")) $("temp-input").value = fault ? "" : b.temperature;
  for (const btn of document.querySelectorAll("#radio-modes button"))
    btn.classList.toggle("active", btn.dataset.mode === b.radio.mode);
  $("radio-status").textContent = b.radio.status;
  $("radio-state").textContent = b.radio.state;
  showLines(b.lines);
  $("gw-running").textContent = b.gateway.running ? "running" : "not running";
  $("gw-pid").textContent = b.gateway.pid > 0 ? b.gateway.pid : "-";
  $("wd-feeds").textContent = b.watchdog.present ? b.watchdog.feeds : "none (no dev/watchdog)";
  const age = b.watchdog.age_s === null ? 0 : Math.round(b.watchdog.age_s * 1000);
  $("wd-age").textContent = b.watchdog.age_s === null ? "-" : seconds(age);
  $("wd-restarts").textContent = b.watchdog.restarts;
  $("wd-timeout").textContent = b.watchdog.timeout_s;
  const part = Math.min(1, age / (b.watchdog.timeout_s * 1000));
  $("wd-meter").style.width = Math.max(2, part * 100) + "%";
  $("wd-meter").classList.toggle("late", part > 0.5);
  $("clock-board").textContent = b.clock.board;
  $("clock-host").textContent = b.clock.host;
  $("clock-offset").textContent = (b.clock.offset >= 0 ? "+" : "") + b.clock.offset + " s";
  $("clock-published").textContent = `${b.clock.published} (weekday ${b.clock.weekday})`;
  if (ev.history.length) {
    history.push(...ev.history);
    history.splice(0, Math.max(0, history.length - 600));
    plot();
  }
  showTable(ev.table);
  showConsole(ev.console);
}

function connect() {
  if (stream) stream.close();
  const q = new URLSearchParams({ from: $("reg-from").value, count: $("reg-count").value });
  stream = new EventSource("/events?" + q.toString());
  stream.onopen = () => { $("link").textContent = "live"; $("link").className = "link live"; };
  stream.onerror = () => { $("link").textContent = "reconnecting"; $("link").className = "link lost"; };
  stream.onmessage = (m) => {
    show(JSON.parse(m.data));
  };
}

for (let n = 1; n <= 4; n++) {
  $(`input-${n}`).addEventListener("click", (e) => {
    const on = e.currentTarget.getAttribute("aria-pressed") !== "true";
    post("/input", { n, value: on ? 1 : 0 });
  });
}
$("temp-input").addEventListener("input", () => { tempEdited = true; });
$("temp-form").addEventListener("submit", (e) => {
  e.preventDefault();
  tempEdited = false;
  post("/temperature", { celsius: $("temp-input").value });
});
for (const btn of document.querySelectorAll(".temp-fault"))
  btn.addEventListener("click", () => post("/temperature", { celsius: btn.dataset.fault }));
for (const btn of document.querySelectorAll("#radio-modes button"))
  btn.addEventListener("click", () => post("/radio", { mode: btn.dataset.mode }));
$("regs-form").addEventListener("submit", (e) => {
  e.preventDefault();
  history.length = 0; // the new stream sends the whole plot again
  consoleLines.length = 0;
  connect();
});
window.addEventListener("resize", plot);
connect();
