// The board's page: shows each event the board pushes, and sends what a
// person sets to the board (the same checks as the vboard commands).
"use strict";

const $ = (id) => document.getElementById(id);
const history = []; // [host ms, published °C]
const consoleLines = [];
let tempEdited = false; // typed into and not yet set
let consolePaused = false;
let sincePause = 0; // console lines that came while paused
let shownCount = 0;

// A control that gets no answer in this long says so: the board may be busy
// or gone, and what was asked may not have been set.
const CONTROL_TIMEOUT_MS = 4000;
// No event for this long: the page says the board is stalled, not live.
const STALL_MS = 2500;

// Posts a control. A refusal is shown in the toast unless the caller shows
// it beside its own field (inPlace), so that it is announced once; any
// control taken clears an earlier refusal's toast.
function post(path, fields, what, inPlace = false) {
  const q = new URLSearchParams(fields).toString();
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), CONTROL_TIMEOUT_MS);
  return fetch(path + "?" + q, { method: "POST", headers: { "X-Vboard": "1" }, signal: ctl.signal })
    .then((r) => r.text().then((t) => ({ ok: r.ok, text: t.trim() })))
    .catch((e) => ({
      ok: false,
      text: e.name === "AbortError"
        ? `no answer from the board within ${CONTROL_TIMEOUT_MS / 1000} s: ${what} may not have been set`
        : `the board cannot be reached (${e.message}): ${what} was not set`,
    }))
    .then((r) => {
      clearTimeout(timer);
      if (!r.ok && !inPlace) toast(r.text);
      else hideToast();
      return r;
    });
}

let toastTimer = 0;
// One message at a time: a newer one replaces the one shown.
function toast(text) {
  $("toast-text").textContent = text;
  $("toast").style.display = "flex";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, 6000);
}
function hideToast() {
  clearTimeout(toastTimer);
  $("toast").style.display = "none";
  $("toast-text").textContent = "";
}

// State in a word beside its colour.
function lit(el, on) {
  el.classList.toggle("on", !!on);
  el.dataset.on = on ? "1" : "0";
  const word = el.querySelector(".word");
  if (word) word.textContent = on ? "on" : "off";
}

function seconds(ms) {
  return ms < 1000 ? ms + " ms" : (ms / 1000).toFixed(1) + " s";
}

function hostPort(listen, port) {
  if (!port || port === "-") return "-";
  const any = listen === "::" || listen === "0.0.0.0" || listen === "";
  const h = any ? location.hostname.replace(/^\[|\]$/g, "") : listen;
  return `${h.includes(":") ? `[${h}]` : h}:${port}${any ? " (every interface)" : ""}`;
}

function showConnect(c, lines) {
  $("addr-tcp").textContent = hostPort(c.listen, c.tcp_port);
  $("addr-tls").textContent = hostPort(c.listen, c.tls_port);
  for (const [name, a] of [["tcp", c.tcp], ["tls", c.tls]]) {
    $(`${name}-conns`).textContent = a ? `${a.connections} connected` : "cannot be read";
    $(`${name}-rate`).textContent = a ? `${a.segments_per_s.toFixed(1)} requests` : "-";
  }
  const body = $("connect-lines");
  if (body.children.length !== c.rs485.length) {
    body.innerHTML = "";
    c.rs485.forEach((p, i) => {
      const tr = document.createElement("tr");
      tr.innerHTML = `<th scope="row">RS-485 ${i + 1}</th><td class="mono path"></td>` +
        `<td class="num">RTU master</td><td class="num" id="connect-line-${i + 1}"></td>`;
      tr.children[1].textContent = p;
      body.appendChild(tr);
    });
  }
  lines.forEach((l) => {
    const cell = $(`connect-line-${l.n}`);
    if (cell) cell.textContent = l.served ? `${l.to_gateway_fps.toFixed(1)} frames` : "not served";
  });
}

const LINE_FAULTS = ["ok", "drop", "corrupt", "noise"];

function showLines(lines) {
  const body = $("lines");
  if (body.children.length !== lines.length) {
    body.innerHTML = "";
    for (const l of lines) {
      const tr = document.createElement("tr");
      // A button a fault: it is set by a click (or Enter or Space), never by
      // moving through the choices.
      tr.innerHTML = `<td data-label="line">rs485-${l.n}</td><td data-label="fault" class="fault-cell">` +
        `<span class="modes" role="group" id="line-${l.n}-fault" data-testid="line-${l.n}-fault" ` +
        `aria-label="line ${l.n} fault">` +
        LINE_FAULTS.map((m) => `<button type="button" data-fault="${m}" data-testid="line-${l.n}-${m}" ` +
          `aria-pressed="false">${m}</button>`).join("") +
        `</span></td><td class="num" data-label="to gateway" id="line-${l.n}-in"></td>` +
        `<td class="num" data-label="from gateway" id="line-${l.n}-out"></td>` +
        `<td class="num" data-label="frames" id="line-${l.n}-total"></td>`;
      body.appendChild(tr);
      for (const btn of tr.querySelectorAll("button"))
        btn.addEventListener("click", () =>
          post("/line", { n: l.n, mode: btn.dataset.fault }, `line ${l.n} ${btn.dataset.fault}`));
    }
  }
  for (const l of lines) {
    for (const btn of $(`line-${l.n}-fault`).querySelectorAll("button")) {
      const on = btn.dataset.fault === l.fault;
      btn.classList.toggle("active", on);
      btn.setAttribute("aria-pressed", on ? "true" : "false");
      btn.disabled = !l.served;
    }
    $(`line-${l.n}-in`).textContent = l.served ? l.to_gateway_fps.toFixed(1) + " /s" : "not served";
    $(`line-${l.n}-out`).textContent = l.served ? l.from_gateway_fps.toFixed(1) + " /s" : "";
    $(`line-${l.n}-total`).textContent = l.served ? `${l.to_gateway} in, ${l.from_gateway} out` : "";
  }
}

// The value at fraction q of the sorted values.
function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.round(q * (sorted.length - 1))))];
}

// Points come one a second; a longer pause between two (the gateway not
// running) is a gap in the line, as is a point with no reading.
const PLOT_GAP_MS = 2500;

// The plot's runs of readings: each a list of points with a value, split
// where there was no reading or no point.
function plotRuns(pts) {
  const runs = [];
  let run = [];
  pts.forEach((p, i) => {
    if (p[1] === null || (i && p[0] - pts[i - 1][0] > PLOT_GAP_MS)) {
      if (run.length) runs.push(run);
      run = [];
    }
    if (p[1] !== null) run.push(p);
  });
  if (run.length) runs.push(run);
  return runs;
}

function plot() {
  const c = $("temp-plot");
  const dpr = devicePixelRatio;
  const w = c.width = c.clientWidth * dpr;
  const h = c.height = c.clientHeight * dpr;
  const g = c.getContext("2d");
  g.clearRect(0, 0, w, h);
  const now = history.length ? history[history.length - 1][0] : Date.now();
  // From the first point, one to ten minutes back.
  const span = Math.min(600000, Math.max(60000, history.length ? now - history[0][0] : 0));
  const all = history.filter((p) => p[0] >= now - span);
  const pts = all.filter((p) => p[1] !== null);
  const sorted = pts.map((p) => p[1]).sort((a, b) => a - b);
  // The scale holds the middle 96 % of the points: one outlier is drawn at
  // the edge, marked, and does not flatten the rest.
  let lo = 20, hi = 30;
  if (sorted.length) { lo = quantile(sorted, 0.02); hi = quantile(sorted, 0.98); }
  if (hi - lo < 2) { const m = (hi + lo) / 2; lo = m - 1; hi = m + 1; }
  const pad = (hi - lo) * 0.1; lo -= pad; hi += pad;
  const left = 44 * dpr, top = 24 * dpr, bottom = 16 * dpr; // the unit above the top label
  const x = (t) => left + (w - left - 8 * dpr) * (1 - (now - t) / span);
  const y = (v) => h - bottom - (h - bottom - top) * (Math.min(hi, Math.max(lo, v)) - lo) / (hi - lo);
  // Where there was no reading: shaded, from its first point to the next reading.
  g.fillStyle = "rgba(185, 28, 28, 0.12)";
  all.forEach((p, i) => {
    if (p[1] !== null) return;
    const next = all[i + 1] ? all[i + 1][0] : now;
    g.fillRect(x(p[0]), top, Math.max(dpr, x(next) - x(p[0])), h - bottom - top);
  });
  g.font = `${10 * dpr}px system-ui, sans-serif`;
  g.fillStyle = "#3f4a55"; g.strokeStyle = "#e1e6ea"; g.lineWidth = 1;
  g.fillText("°C", 2, 10 * dpr);
  for (let i = 0; i <= 4; i++) {
    const v = lo + (hi - lo) * i / 4;
    g.beginPath(); g.moveTo(x(now - span), y(v)); g.lineTo(w, y(v)); g.stroke();
    g.fillText(v.toFixed(1), 2, y(v) + 3 * dpr);
  }
  const step = span > 300000 ? 120000 : span > 120000 ? 60000 : 15000;
  for (let t = 0; t <= span; t += step) {
    const label = t === 0 ? "now" : t % 60000 ? `-${t / 1000} s` : `-${t / 60000} min`;
    g.fillText(label, Math.max(left, x(now - t) - 14 * dpr), h - 3 * dpr);
  }
  const runs = plotRuns(all);
  g.strokeStyle = "#1d4ed8"; g.fillStyle = "#1d4ed8"; g.lineWidth = 2 * dpr;
  for (const run of runs) {
    if (run.length === 1) { // a lone reading between gaps is a dot
      g.beginPath(); g.arc(x(run[0][0]), y(run[0][1]), 2 * dpr, 0, 2 * Math.PI); g.fill();
      continue;
    }
    g.beginPath();
    run.forEach((p, i) => (i ? g.lineTo(x(p[0]), y(p[1])) : g.moveTo(x(p[0]), y(p[1]))));
    g.stroke();
  }
  // Outliers: a mark each, and a label where it does not run into the
  // last one at the same edge.
  g.fillStyle = "#b91c1c";
  const labelEnd = { up: -Infinity, down: -Infinity };
  for (const p of pts) {
    if (p[1] >= lo && p[1] <= hi) continue;
    const up = p[1] > hi, px = x(p[0]), py = y(p[1]);
    g.beginPath(); g.moveTo(px - 4 * dpr, py + (up ? 6 : -6) * dpr); g.lineTo(px + 4 * dpr, py + (up ? 6 : -6) * dpr);
    g.lineTo(px, py); g.fill();
    const text = p[1].toFixed(1), tw = g.measureText(text).width;
    const lx = Math.min(w - tw - 2 * dpr, px + 5 * dpr), edge = up ? "up" : "down";
    if (lx <= labelEnd[edge] + 4 * dpr) continue;
    // Below the top edge's marks; above the bottom edge's, clear of the time axis.
    g.fillText(text, lx, py + (up ? 10 : -8) * dpr);
    labelEnd[edge] = lx + tw;
  }
  const beyond = pts.filter((p) => p[1] < lo || p[1] > hi).length;
  const missing = all.length - pts.length;
  const last = all[all.length - 1];
  const nowText = !last ? "" : last[1] === null ? "now no reading (the sensor does not answer)"
    : `now ${last[1].toFixed(2)} °C`;
  const gaps = runs.length > 1 || missing ? `; gaps where there was no reading${missing ? ` (${missing} s)` : ""}` : "";
  const summary = sorted.length
    ? `Published temperature over the last ${Math.round(span / 60000)} min: ${sorted[0].toFixed(2)} to ` +
      `${sorted[sorted.length - 1].toFixed(2)} °C, ${nowText} ` +
      `(${pts.length} points, one a second${gaps}); the axis runs ${lo.toFixed(1)} to ${hi.toFixed(1)} °C` +
      (beyond ? `, ${beyond} ${beyond === 1 ? "point" : "points"} beyond it marked at its edge.` : ".")
    : all.length ? `Published temperature: no reading over the last ${Math.round(span / 60000)} min, ${nowText}.`
    : "Published temperature: nothing yet (points start with the gateway's first pass).";
  $("temp-summary").textContent = summary;
  c.setAttribute("aria-label", summary);
}

// The float a master decodes from two registers, low word first.
function wordsFloat(lo, hi) {
  const v = new DataView(new ArrayBuffer(4));
  v.setUint16(0, hi); v.setUint16(2, lo);
  return v.getFloat32(0);
}

const TEMPERATURE_REF = 40031;

function showTable(t) {
  const regs = $("regs");
  // A range that reaches past the last holding register ends there.
  const past = Math.max(0, t.from + t.values.length - 1 - t.last);
  const shown = t.values.length - past;
  if (regs.dataset.shown !== String(shown) || regs.dataset.from !== String(t.from)) {
    regs.innerHTML = "";
    regs.dataset.from = t.from;
    regs.dataset.shown = shown;
    t.values.slice(0, shown).forEach((_, i) => {
      const ref = t.from + i;
      const d = document.createElement("div");
      d.innerHTML = `<span class="ref">${String(ref).padStart(5, "0")} <span class="name"></span></span>` +
        `<span data-testid="reg-${ref}"></span> <span class="hex" data-testid="reg-${ref}-hex"></span>` +
        `<span class="float" data-testid="reg-${ref}-float"></span>`;
      d.querySelector(".name").textContent = t.names[i] || "";
      regs.appendChild(d);
    });
    if (past) {
      const d = document.createElement("div");
      d.className = "past";
      d.dataset.testid = "regs-past";
      d.textContent = `${t.last} is the last holding register: the ${past} asked for past it do not exist`;
      regs.appendChild(d);
    }
  }
  t.values.slice(0, shown).forEach((v, i) => {
    const cell = regs.children[i];
    cell.querySelector(`[data-testid="reg-${t.from + i}"]`).textContent = v === null ? "-" : v;
    cell.querySelector(".hex").textContent = v === null ? "" : "0x" + v.toString(16).toUpperCase().padStart(4, "0");
    const ref = t.from + i, at = ref - TEMPERATURE_REF;
    const lo = t.values[i - at], hi = t.values[i - at + 1];
    const f = cell.querySelector(".float");
    f.textContent = (at === 0 || at === 1) && lo != null && hi != null
      ? `= ${wordsFloat(lo, hi).toFixed(2)} °C (float of ${TEMPERATURE_REF}-${TEMPERATURE_REF + 1})` : "";
  });
}

function consoleShown(l) {
  if ($("hide-radio").checked && /^(send|recv):/.test(l.text)) return false;
  if ($("hide-rtu").checked && /^recv rs485-/.test(l.text)) return false;
  const f = $("console-filter").value.trim().toLowerCase();
  return !f || l.text.toLowerCase().includes(f);
}

function drawConsole() {
  const pre = $("console");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.innerHTML = "";
  const shown = consoleLines.filter(consoleShown);
  for (const l of shown) {
    const s = document.createElement("span");
    if (l.error) s.className = "err";
    s.textContent = (l.error ? "! " : "") + l.text + "\n";
    pre.appendChild(s);
  }
  shownCount = shown.length;
  countConsole();
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

function countConsole() {
  $("console-count").textContent = `${shownCount} of ${consoleLines.length} lines` +
    (consolePaused ? `, paused: ${sincePause} new since` : "");
}

function showConsole(lines) {
  if (!lines.length) return;
  for (const l of lines)
    if (/^vboard: (gateway (exited|killed|ended)|watchdog expired)/.test(l.text)) lastEnd = `last: ${l.text.slice(8)}`;
  consoleLines.push(...lines);
  consoleLines.splice(0, Math.max(0, consoleLines.length - 500));
  if (!consolePaused) drawConsole();
  else { sincePause += lines.length; countConsole(); }
}

function showSettings(lines) {
  const ol = $("settings");
  if (ol.dataset.last === lines.join("\n")) return;
  ol.dataset.last = lines.join("\n");
  ol.innerHTML = "";
  for (const l of lines) {
    const li = document.createElement("li");
    li.textContent = l;
    ol.appendChild(li);
  }
  if (!lines.length) ol.innerHTML = "<li>nothing set yet</li>";
}

// A gateway that feeds its watchdog every cycle (100 ms) and has not for
// this long is not responding, though its process runs.
const HUNG_S = 2;
let lastEnd = ""; // vboard's last line about the gateway ending

function showGateway(gw, wd) {
  const hung = gw.running && wd.present && wd.age_s !== null && wd.age_s >= HUNG_S;
  const word = !gw.running ? "not running" : hung ? "not responding" : "running";
  const el = $("gw-running");
  el.textContent = word;
  el.className = hung || !gw.running ? "bad" : "";
  $("gw-pid").textContent = gw.pid > 0 ? gw.pid : "-";
  const since = gw.last_start_ms ? Math.max(0, Math.round((Date.now() - gw.last_start_ms) / 1000)) : null;
  $("gw-why").textContent = hung
    ? `no keepalive for ${Math.floor(wd.age_s)} s: its main cycle is stuck; the watchdog restarts it at ${wd.timeout_s} s`
    : !gw.running ? "vboard starts it again 1 s after it ends"
    : !wd.present ? "no watchdog on this board (--without watchdog): a stuck gateway still reads as running"
    : since !== null && since < 60 && (gw.restarts_after_end || wd.restarts) ? `started again ${since} s ago` : "";
  $("gw-last").textContent = lastEnd;
}

function radioMeaning(v) {
  return v === 1 ? "answering" : v === 255 ? "not answering" : "";
}

function show(ev) {
  const b = ev.board;
  lit($("led-run"), b.leds.run === "1");
  lit($("led-err"), b.leds.err === "1");
  $("led-run-word").textContent = b.leds.run === "1" ? "on" : b.leds.run === "0" ? "off" : "-";
  $("led-err-word").textContent = b.leds.err === "1" ? "on" : b.leds.err === "0" ? "off" : "-";
  $("reset-level").textContent = b.radio_reset.level;
  $("reset-writes").textContent = b.radio_reset.writes;
  for (let i = 0; i < 4; i++) {
    const sw = $(`input-${i + 1}`);
    sw.disabled = false; // known from the first update on
    sw.setAttribute("aria-pressed", b.inputs[i] ? "true" : "false");
    sw.querySelector(".word").textContent = b.inputs[i] ? "on" : "off";
    $(`pub-in-${i + 1}`).textContent = b.published_inputs[i];
    lit($(`output-${i + 1}`), b.outputs[i]);
  }
  // null: the gateway publishes NaN, no reading of the sensor.
  const reading = b.published_temperature !== null;
  $("temp-published").textContent = reading ? b.published_temperature.toFixed(2) : "no reading";
  $("temp-unit").hidden = !reading;
  const fault = b.temperature === "fail" || b.temperature === "silent";
  // Set by a command between the sensor's steps: it reads the nearest.
  const set = Number(b.temperature), step = Math.round(set * 16) / 16;
  $("temp-sensor").textContent = fault ? `${b.temperature} (dead sensor)` : `${b.temperature} °C` +
    (Number.isFinite(set) && step !== set ? ` (the sensor reads ${step} °C)` : "");
  for (const btn of document.querySelectorAll(".temp-fault")) {
    const on = btn.dataset.fault === b.temperature;
    btn.classList.toggle("active", on);
    btn.setAttribute("aria-pressed", on ? "true" : "false");
  }
  if (!tempEdited && document.activeElement !== $("temp-input")) $("temp-input").value = fault ? "" : b.temperature;
  for (const btn of document.querySelectorAll("#radio-modes button")) {
    const on = btn.dataset.mode === b.radio.mode;
    btn.classList.toggle("active", on);
    btn.setAttribute("aria-pressed", on ? "true" : "false");
  }
  $("radio-status").textContent = b.radio.status;
  const meaning = radioMeaning(b.radio.status);
  $("radio-meaning").textContent = meaning ? `${meaning} (${b.radio.status})` : "";
  $("radio-state").textContent = b.radio.state;
  showConnect(b.connect, b.lines);
  showLines(b.lines);
  showGateway(b.gateway, b.watchdog);
  $("wd-feeds").textContent = b.watchdog.present ? b.watchdog.feeds : "none (no dev/watchdog)";
  const age = b.watchdog.age_s === null ? 0 : Math.round(b.watchdog.age_s * 1000);
  $("wd-age").textContent = b.watchdog.age_s === null ? "-" : seconds(age);
  $("wd-restarts").textContent = b.watchdog.restarts;
  $("gw-restarts").textContent = b.gateway.restarts_after_end;
  $("wd-timeout").textContent = b.watchdog.timeout_s;
  const part = Math.min(1, age / (b.watchdog.timeout_s * 1000));
  $("wd-meter").style.width = Math.max(2, part * 100) + "%";
  $("wd-meter").classList.toggle("late", part > 0.5);
  $("clock-board").textContent = b.clock.board;
  $("clock-host").textContent = b.clock.host;
  $("clock-offset").textContent = (b.clock.offset >= 0 ? "+" : "") + b.clock.offset + " s";
  $("clock-published").textContent = `${b.clock.published} (weekday ${b.clock.weekday})`;
  showSettings(b.settings);
  if (ev.history.length) {
    history.push(...ev.history);
    history.splice(0, Math.max(0, history.length - 600));
    plot();
  }
  showTable(ev.table);
  showConsole(ev.console);
}

// --- the stream ---------------------------------------------------------
// Read by fetch rather than EventSource, so that a refusal's reason (503:
// too many pages) can be shown; reconnects with a growing pause.
let streamAbort = null;
let lastEvent = 0;
let backoffMs = 1000;
let retryTimer = 0;
// The register range shown, which every reconnect asks for again; a range
// typed and not yet shown is tried once, on Show.
let range = { from: $("reg-from").value, count: $("reg-count").value };
let asking = null;

function clock(ms) {
  return new Date(ms).toTimeString().slice(0, 8);
}

// The link's state in a word; its reason is announced when it changes, the
// countdown to the next try is shown beside it and not announced. Values
// shown while the page is not live are marked as stale, from when they are.
function setLink(state, why, retrying) {
  const link = $("link");
  const word = { live: "live", stalled: "stalled", lost: "not connected", connecting: "connecting" }[state];
  if (link.textContent !== word) link.textContent = word;
  link.className = "link " + state;
  if ($("link-why").textContent !== (why || "")) $("link-why").textContent = why || "";
  $("link-retry").textContent = retrying || "";
  const stale = state !== "live" && lastEvent > 0;
  document.body.classList.toggle("stale", stale);
  $("stale-note").textContent = stale ? `values shown are from ${clock(lastEvent)}, not live` : "";
}

function retry(why) {
  if (streamAbort) streamAbort.abort();
  streamAbort = null;
  const wait = backoffMs;
  backoffMs = Math.min(backoffMs * 2, 16000);
  let left = Math.round(wait / 1000);
  setLink("lost", why, `trying again in ${left} s`);
  clearTimeout(retryTimer);
  const tick = () => {
    left--;
    if (left <= 0) { connect(); return; }
    setLink("lost", why, `trying again in ${left} s`);
    retryTimer = setTimeout(tick, 1000);
  };
  retryTimer = setTimeout(tick, 1000);
}

async function connect() {
  clearTimeout(retryTimer);
  if (streamAbort) streamAbort.abort();
  const ctl = new AbortController();
  streamAbort = ctl;
  const want = asking || range;
  const q = new URLSearchParams(want);
  // A page that lost its stream stays "not connected", with its reason,
  // while it tries: neither is announced again at every try.
  if ($("link").classList.contains("lost")) setLink("lost", $("link-why").textContent, "trying again now");
  else setLink("connecting", "");
  let r;
  try {
    r = await fetch("/events?" + q.toString(), { signal: ctl.signal, headers: { Accept: "text/event-stream" } });
  } catch (e) {
    if (ctl.signal.aborted && streamAbort !== ctl) return;
    retry("the board cannot be reached (vboard stopped?)");
    return;
  }
  if (!r.ok) {
    const why = (await r.text().catch(() => "")).trim() || `HTTP ${r.status}`;
    if (r.status === 400 && want === asking) {
      // A range typed wrong: said beside the form, and the range shown stays.
      asking = null;
      $("regs-error").textContent = why;
      $("reg-from").value = range.from;
      $("reg-count").value = range.count;
      connect();
      return;
    }
    retry(`the board refused the page's stream: ${why}`);
    return;
  }
  if (want === asking) {
    range = asking;
    asking = null;
    $("regs-error").textContent = "";
  }
  const reader = r.body.getReader();
  const text = new TextDecoder();
  let buf = "";
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buf += text.decode(value, { stream: true });
      let end;
      while ((end = buf.indexOf("\n\n")) >= 0) {
        const ev = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const data = ev.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)).join("\n");
        if (!data) continue;
        lastEvent = Date.now();
        backoffMs = 1000;
        if ($("link").textContent !== "live") setLink("live", "");
        show(JSON.parse(data));
      }
    }
  } catch (e) {
    if (streamAbort !== ctl) return; // replaced by a new stream
  }
  if (streamAbort === ctl) retry("the stream from the board broke off");
}

// A stream that stays open but brings nothing is no live page.
setInterval(() => {
  if ($("link").classList.contains("live") && Date.now() - lastEvent > STALL_MS)
    setLink("stalled", `no update from the board since ${clock(lastEvent)}`);
}, 500);

for (let n = 1; n <= 4; n++) {
  $(`input-${n}`).addEventListener("click", (e) => {
    const on = e.currentTarget.getAttribute("aria-pressed") !== "true";
    post("/input", { n, value: on ? 1 : 0 }, `input ${n}`);
  });
}
$("temp-input").addEventListener("input", () => { tempEdited = true; $("temp-error").textContent = ""; });
// What the board answers a temperature taken: "set VALUE[: why it differs
// from what was typed]". An answer that comes after something else was
// typed in the field leaves the field to what was typed since.
function tempAnswer(r, typed, field) {
  if (tempEdited && $("temp-input").value.trim() !== field) return;
  tempEdited = false;
  $("temp-error").textContent = r.ok ? "" : r.text;
  const m = r.ok ? /^set (\S+?)(?:: (.*))?$/.exec(r.text) : null;
  $("temp-note").textContent = !m ? "" : m[2] ? m[2] : typed === m[1] ? "" : `${typed} taken as ${m[1]} °C`;
  if (m && !/^(fail|silent)$/.test(m[1])) $("temp-input").value = m[1];
}
$("temp-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const value = $("temp-input").value.trim();
  // A refusal is said beside the field only, so that it is announced once.
  post("/temperature", { celsius: value }, `the temperature ${value}`, true).then((r) => tempAnswer(r, value, value));
});
for (const btn of document.querySelectorAll(".temp-fault"))
  btn.addEventListener("click", () => post("/temperature", { celsius: btn.dataset.fault }, `the sensor ${btn.dataset.fault}`, true)
    .then((r) => tempAnswer(r, btn.dataset.fault, $("temp-input").value.trim())));
for (const btn of document.querySelectorAll("#radio-modes button"))
  btn.addEventListener("click", () => post("/radio", { mode: btn.dataset.mode }, `the radio mode ${btn.dataset.mode}`));
$("regs-form").addEventListener("submit", (e) => {
  e.preventDefault();
  asking = { from: $("reg-from").value, count: $("reg-count").value };
  history.length = 0; // the new stream sends the whole plot again
  consoleLines.length = 0;
  backoffMs = 1000;
  connect();
});
for (const id of ["console-filter", "hide-radio", "hide-rtu"]) $(id).addEventListener("input", drawConsole);
$("console-pause").addEventListener("click", (e) => {
  consolePaused = !consolePaused;
  sincePause = 0;
  e.currentTarget.setAttribute("aria-pressed", consolePaused ? "true" : "false");
  e.currentTarget.textContent = consolePaused ? "Resume" : "Pause";
  drawConsole();
});
$("toast-close").addEventListener("click", hideToast);
window.addEventListener("resize", plot);
connect();
