// The dashboard page: fetches "metrics" every few seconds and shows the
// host, the VPN figures, a throughput chart and the event journal. Nothing
// is loaded from elsewhere; the chart is drawn as SVG.
"use strict";

(() => {
  const MAX_SAMPLES = 180;
  const MAX_EVENTS = 160;
  const FETCH_TIMEOUT_MS = 10000;
  const HIGH_PERCENT = 90;
  const SVG = "http://www.w3.org/2000/svg";

  const EVENTS = {
    server_start: "Запуск сервера",
    config_loaded: "Профиль загружен",
    listener_ready: "Порт открыт",
    tun_ready: "TUN-устройство готово",
    server_ready: "Сервер готов",
    session_open: "Сессия открыта",
    session_stats: "Статистика сессии",
    session_close: "Сессия закрыта",
    admission_rejected: "Отказ в подключении",
    config_reloaded: "Профиль перечитан",
    reload_rejected: "Профиль не принят",
    lease_state_unavailable: "Нет сведений о соединениях ядра",
    lease_state_restored: "Сведения о соединениях ядра восстановлены",
    tun_oversize_dropped: "Отброшен слишком большой пакет",
    server_error: "Ошибка сервера",
    server_stop: "Остановка сервера",
    issued_peer_created: "Выдан ключ",
    issued_peer_revoked: "Ключ отозван",
  };
  const REASONS = {
    completed: "завершено",
    canceled: "отменено",
    shutdown_requested: "запрошена остановка",
    error: "ошибка",
    credentials_rejected: "неверный ключ",
    credential_expired: "срок ключа истёк",
    credential_revoked: "ключ отозван",
    key_session_limit: "превышено число сессий на ключ",
    peer_busy: "у клиента уже есть сессия",
    protocol_version: "другая версия протокола",
    address_pool_full: "нет свободных адресов",
    address_state_unavailable: "нет сведений об адресах",
    connection_limit: "превышен лимит соединений",
    tls_handshake: "ошибка рукопожатия TLS",
    handshake_timeout: "истекло время рукопожатия",
    ech_required: "требуется ECH",
    credential_source_unavailable: "источник ключей недоступен",
    management_authentication: "неверный токен управления",
    issuance_quota: "исчерпана квота выдачи",
    request_profile: "неверный запрос",
    authority_mismatch: "чужое имя сервера",
    stream_open: "ошибка открытия потока",
    stream_deadline: "истекло время потока",
    router_stopped: "маршрутизатор остановлен",
    peer_eof: "клиент закрыл соединение",
    peer_reset: "соединение сброшено",
    peer_closed: "клиент закрыл соединение",
    idle_timeout: "нет активности",
    timeout: "истекло время ожидания",
    closed: "закрыто",
    invalid_profile: "ошибка в профиле",
    invalid_policy: "недопустимые настройки",
    insecure_config_file: "профиль доступен другим",
    permission_denied: "нет доступа",
    missing_file_or_device: "нет файла или устройства",
    address_in_use: "адрес занят",
    listen_failed: "не удалось открыть порт",
    tun_unavailable: "TUN-устройство недоступно",
    restart_required: "нужен перезапуск",
    installation: "установка",
    subscription: "подписка",
    management: "управление",
  };
  const TRANSPORTS = { h2: "HTTP/2", h3: "HTTP/3", management: "управление", enrollment: "регистрация" };
  const PROBLEMS = new Set(["server_error", "admission_rejected", "reload_rejected", "lease_state_unavailable"]);

  const state = {
    report: null,
    samples: [],
    events: [],
    interval: 5,
    minutes: 5,
    filter: "all",
    paused: false,
    failed: false,
    timer: 0,
    loading: false,
    cursor: null,
  };

  const $ = (id) => document.getElementById(id);
  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const fixed = (digits) =>
    new Intl.NumberFormat("ru-RU", { minimumFractionDigits: digits, maximumFractionDigits: digits });
  const f0 = fixed(0);
  const f1 = fixed(1);
  const f2 = fixed(2);
  const timeFormat = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const shortTime = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });
  const dayFormat = new Intl.DateTimeFormat("ru-RU", { day: "2-digit", month: "2-digit" });

  function setText(id, text) {
    const el = typeof id === "string" ? $(id) : id;
    if (el && el.textContent !== text) el.textContent = text;
  }

  // Throughput in MB/s, as the VPN figures show it.
  function megabytes(bps) {
    if (!isNum(bps)) return "—";
    if (bps < 10000) return "< 0,01";
    return f2.format(bps / 1e6);
  }

  function scaled(value, base, units) {
    let i = 0;
    let v = value;
    while (v >= base && i < units.length - 1) {
      v /= base;
      i++;
    }
    return (i === 0 ? f0 : v < 10 ? f2 : v < 100 ? f1 : f0).format(v) + " " + units[i];
  }
  const binary = (n) => (isNum(n) ? scaled(n, 1024, ["Б", "КиБ", "МиБ", "ГиБ", "ТиБ", "ПиБ"]) : "—");
  const decimal = (n) => (isNum(n) ? scaled(n, 1000, ["Б", "КБ", "МБ", "ГБ", "ТБ", "ПБ"]) : "—");
  const rate = (bps) => (isNum(bps) ? scaled(bps, 1000, ["Б/с", "КБ/с", "МБ/с", "ГБ/с", "ТБ/с"]) : "—");
  const percent = (p) => (isNum(p) ? f1.format(p) + " %" : "—");

  function uptime(seconds) {
    if (!isNum(seconds)) return "время работы неизвестно";
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    if (d > 0) return "работает " + d + " д " + h + " ч";
    if (h > 0) return "работает " + h + " ч " + m + " мин";
    return "работает " + m + " мин";
  }

  function clock(ms) {
    const t = new Date(ms);
    const today = new Date();
    const sameDay = t.toDateString() === today.toDateString();
    return (sameDay ? "" : dayFormat.format(t) + " ") + timeFormat.format(t);
  }

  // A report is used only when its shape is right; anything else counts as
  // a failed fetch and the last figures stay.
  function validate(r) {
    if (!r || typeof r !== "object") throw new Error("report");
    const time = Date.parse(r.time);
    if (!Number.isFinite(time)) throw new Error("time");
    if (r.samples !== null && r.samples !== undefined && !Array.isArray(r.samples)) throw new Error("samples");
    if (r.events !== null && r.events !== undefined && !Array.isArray(r.events)) throw new Error("events");
    const samples = (r.samples || [])
      .filter((s) => s && typeof s === "object" && Number.isFinite(Date.parse(s.time)))
      .map((s) => ({ ...s, ms: Date.parse(s.time) }))
      .slice(-MAX_SAMPLES);
    const events = (r.events || []).filter((e) => e && typeof e === "object").slice(0, MAX_EVENTS);
    return { report: r, time, samples, events };
  }

  function setMeter(id, value, detail) {
    const card = $(id);
    const known = isNum(value);
    const shown = known ? Math.min(100, Math.max(0, value)) : 0;
    card.classList.toggle("high", known && value >= HIGH_PERCENT);
    card.classList.toggle("unknown", !known);
    setText(card.querySelector(".value"), percent(value));
    card.querySelector(".fill").style.width = shown + "%";
    if (detail !== undefined) setText(card.querySelector(".used"), detail);
  }

  function share(used, total) {
    return isNum(used) && isNum(total) && total > 0 ? (100 * used) / total : null;
  }

  function renderHost(host) {
    host = host || {};
    const name = typeof host.hostName === "string" && host.hostName ? host.hostName : "Сервер";
    setText("host-name", name);
    document.title = name + " · мониторинг marlevo";
    setText("uptime", uptime(host.uptimeSeconds));
    setMeter("cpu", host.cpuPercent);
    setMeter(
      "memory",
      share(host.memoryUsedBytes, host.memoryTotalBytes),
      isNum(host.memoryTotalBytes) ? binary(host.memoryUsedBytes) + " из " + binary(host.memoryTotalBytes) : "—",
    );
    setMeter(
      "disk",
      share(host.diskUsedBytes, host.diskTotalBytes),
      isNum(host.diskTotalBytes) ? binary(host.diskUsedBytes) + " из " + binary(host.diskTotalBytes) : "—",
    );
    setText("disk-busy", percent(host.diskBusyPercent));
    setText("disk-read", rate(host.diskReadBps));
    setText("disk-write", rate(host.diskWriteBps));
    const named = typeof host.netInterface === "string" && host.netInterface !== "";
    setText("net-name", named ? host.netInterface : "не определена");
    $("net-name").classList.toggle("mono", named);
    setText("net-rx", rate(host.netRxBps));
    setText("net-tx", rate(host.netTxBps));
  }

  function renderVPN() {
    const last = state.samples[state.samples.length - 1];
    const count = (v) => (isNum(v) ? f0.format(v) : "—");
    setText("sessions", last ? count(last.active) : "—");
    setText("sessions-split", "HTTP/2: " + (last ? count(last.h2) : "—") + " · HTTP/3: " + (last ? count(last.h3) : "—"));
    setText("rx-now", last ? megabytes(last.rxBps) : "—");
    setText("tx-now", last ? megabytes(last.txBps) : "—");
    setText("rx-total", last ? decimal(last.rxBytes) : "—");
    setText("tx-total", last ? decimal(last.txBytes) : "—");
  }

  function renderNode(node) {
    const card = $("node-card");
    const instances = node && Array.isArray(node.instances) ? node.instances.filter((i) => i && i.name) : [];
    card.hidden = instances.length < 2;
    if (card.hidden) return;
    const names = instances.map((i) => String(i.name)).join(" + ");
    const missing = instances.filter((i) => !i.available).map((i) => String(i.name));
    if (missing.length > 0 || !isNum(node.active)) {
      setText("node-sessions", "—");
      setText("node-detail", names + ": нет данных от " + (missing.length ? missing.join(", ") : "экземпляров"));
      card.classList.add("stale");
      return;
    }
    card.classList.remove("stale");
    setText("node-sessions", f0.format(node.active));
    setText("node-detail", names + " · приём " + megabytes(node.rxBps) + " · передача " + megabytes(node.txBps) + " МБ/с");
  }

  // Events: the journal, newest first, by the chosen filter.
  function renderEvents() {
    const body = $("events-body");
    const shown = state.events.filter((e) => {
      const name = String(e.event || "");
      if (state.filter === "sessions") return name.startsWith("session_");
      if (state.filter === "problems") return PROBLEMS.has(name);
      return true;
    });
    const rows = shown.map((e) => {
      const tr = document.createElement("tr");
      const name = String(e.event || "");
      if (PROBLEMS.has(name)) tr.className = "problem";
      const t = Date.parse(e.time);
      const cells = [
        Number.isFinite(t) ? clock(t) : "—",
        EVENTS[name] || name,
        e.reason ? REASONS[e.reason] || String(e.reason) : "",
        e.transport ? TRANSPORTS[e.transport] || String(e.transport) : "",
        isNum(e.count) && e.count > 0 ? f0.format(e.count) : "",
      ];
      for (const text of cells) {
        const td = document.createElement("td");
        td.textContent = text;
        tr.appendChild(td);
      }
      if (e.reason && REASONS[e.reason]) tr.children[2].title = String(e.reason);
      return tr;
    });
    body.replaceChildren(...rows);
    $("events-empty").hidden = rows.length > 0;
  }

  // The samples inside the chosen window, ending at the report's time.
  function windowed() {
    if (!state.report) return { start: 0, end: 0, points: [] };
    const end = state.report.time;
    const start = end - state.minutes * 60000;
    return { start, end, points: state.samples.filter((s) => s.ms >= start && s.ms <= end) };
  }

  // A step of 1, 2 or 5 times a power of ten such that four steps reach v.
  function niceStep(v) {
    if (!(v > 0)) return 0.025;
    const rough = v / 4;
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    for (const m of [1, 2, 5, 10]) {
      if (rough <= m * power) return m * power;
    }
    return 10 * power;
  }

  function el(name, attrs, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    if (parent) parent.appendChild(node);
    return node;
  }

  // Time labels: round steps, no more than fit the width.
  function tickStep(minutes, width) {
    const wanted = Math.max(2, Math.min(8, Math.floor(width / 110)));
    for (const s of [10, 15, 30, 60, 120, 180, 300, 600]) {
      if ((minutes * 60) / s <= wanted) return s * 1000;
    }
    return 600000;
  }

  function renderChart() {
    const box = $("chart");
    const { start, end, points } = windowed();
    const width = box.clientWidth;
    const height = box.clientHeight;
    if (points.length === 0 || width === 0) {
      const empty = document.createElement("p");
      empty.className = "empty";
      empty.textContent = "Данных пока нет";
      box.replaceChildren(empty);
      return;
    }
    const left = 48;
    const right = 10;
    const top = 10;
    const bottom = 24;
    const plotW = Math.max(10, width - left - right);
    const plotH = Math.max(10, height - top - bottom);
    let max = 0;
    for (const p of points) {
      if (isNum(p.rxBps)) max = Math.max(max, p.rxBps / 1e6);
      if (isNum(p.txBps)) max = Math.max(max, p.txBps / 1e6);
    }
    const yStep = niceStep(max);
    const ceiling = 4 * yStep;
    const x = (ms) => left + ((ms - start) / (end - start)) * plotW;
    const y = (mb) => top + plotH - (Math.min(mb, ceiling) / ceiling) * plotH;

    const svg = el("svg", { viewBox: "0 0 " + width + " " + height, width, height });
    const digits = Math.min(3, Math.max(0, -Math.floor(Math.log10(yStep) + 1e-9)));
    const labels = digits === 0 ? f0 : fixed(digits);
    for (let i = 0; i <= 4; i++) {
      const v = yStep * i;
      const yy = Math.round(y(v)) + 0.5;
      el("line", { class: "grid-line", x1: left, x2: left + plotW, y1: yy, y2: yy }, svg);
      const label = el("text", { class: "axis", x: left - 6, y: yy + 4, "text-anchor": "end" }, svg);
      label.textContent = labels.format(v);
    }
    const step = tickStep(state.minutes, plotW);
    for (let t = Math.ceil(start / step) * step; t <= end; t += step) {
      const label = el("text", { class: "axis", x: x(t), y: height - 6, "text-anchor": "middle" }, svg);
      label.textContent = step < 60000 ? timeFormat.format(new Date(t)) : shortTime.format(new Date(t));
    }

    // A series breaks where a value is missing or samples are more than two
    // intervals apart.
    const gap = 2 * state.interval * 1000;
    for (const key of ["rxBps", "txBps"]) {
      const cls = key === "rxBps" ? "rx" : "tx";
      const segments = [];
      let current = [];
      let previous = null;
      for (const p of points) {
        const broken = previous && p.ms - previous.ms > gap;
        if (!isNum(p[key]) || broken) {
          if (current.length) segments.push(current);
          current = [];
        }
        if (isNum(p[key])) current.push([x(p.ms), y(p[key] / 1e6)]);
        previous = p;
      }
      if (current.length) segments.push(current);
      let line = "";
      let area = "";
      const base = top + plotH;
      for (const seg of segments) {
        const path = seg.map(([px, py], i) => (i === 0 ? "M" : "L") + px.toFixed(1) + " " + py.toFixed(1)).join(" ");
        line += path + " ";
        if (seg.length === 1) {
          el("circle", { class: "dot " + cls, cx: seg[0][0], cy: seg[0][1], r: 2.5 }, svg);
        }
        area += path + " L" + seg[seg.length - 1][0].toFixed(1) + " " + base + " L" + seg[0][0].toFixed(1) + " " + base + " Z ";
      }
      if (area) el("path", { class: "area " + cls, d: area }, svg);
      if (line) el("path", { class: "line " + cls, d: line }, svg);
    }

    // The values at the pointer.
    const cursor = el("line", { class: "cursor", y1: top, y2: top + plotH, x1: left, x2: left, visibility: "hidden" }, svg);
    const tip = document.createElement("div");
    tip.className = "tip";
    tip.hidden = true;
    const hit = el("rect", { x: left, y: top, width: plotW, height: plotH, fill: "transparent" }, svg);
    const show = (clientX) => {
      const rect = svg.getBoundingClientRect();
      const at = start + ((clientX - rect.left - left) / plotW) * (end - start);
      let best = points[0];
      for (const p of points) if (Math.abs(p.ms - at) < Math.abs(best.ms - at)) best = p;
      const px = x(best.ms);
      cursor.setAttribute("x1", px);
      cursor.setAttribute("x2", px);
      cursor.setAttribute("visibility", "visible");
      tip.replaceChildren();
      const head = document.createElement("b");
      head.textContent = timeFormat.format(new Date(best.ms));
      const rx = document.createElement("div");
      rx.className = "rx";
      rx.textContent = "приём: " + megabytes(best.rxBps) + " МБ/с";
      const tx = document.createElement("div");
      tx.className = "tx";
      tx.textContent = "передача: " + megabytes(best.txBps) + " МБ/с";
      const sessions = document.createElement("div");
      sessions.textContent = "сессий: " + (isNum(best.active) ? f0.format(best.active) : "—");
      tip.append(head, rx, tx, sessions);
      tip.hidden = false;
      const tipX = px + 12 + 160 > width ? px - 12 - 160 : px + 12;
      tip.style.left = Math.max(0, tipX) + "px";
      state.cursor = clientX;
    };
    const hide = () => {
      tip.hidden = true;
      cursor.setAttribute("visibility", "hidden");
      state.cursor = null;
    };
    hit.addEventListener("pointermove", (e) => show(e.clientX));
    hit.addEventListener("pointerdown", (e) => show(e.clientX));
    hit.addEventListener("pointerleave", hide);
    box.replaceChildren(svg, tip);
    if (state.cursor !== null) show(state.cursor);
  }

  function renderTable() {
    const { points } = windowed();
    const rows = points
      .slice()
      .reverse()
      .map((p) => {
        const tr = document.createElement("tr");
        for (const text of [timeFormat.format(new Date(p.ms)), megabytes(p.rxBps), megabytes(p.txBps),
          isNum(p.active) ? f0.format(p.active) : "—"]) {
          const td = document.createElement("td");
          td.textContent = text;
          tr.appendChild(td);
        }
        return tr;
      });
    $("samples-body").replaceChildren(...rows);
  }

  function renderStatus() {
    const status = $("status");
    if (!state.report) {
      setText(status, state.failed ? "Нет связи с сервером" : "Загрузка…");
      status.classList.toggle("stale", state.failed);
      return;
    }
    const at = clock(state.report.time);
    let text = "Обновлено " + at;
    if (state.failed) text = "Нет связи с сервером · данные от " + at;
    else if (state.paused) text = "Пауза · данные от " + at;
    setText(status, text);
    status.classList.toggle("stale", state.failed);
  }

  function render() {
    renderStatus();
    if (!state.report) return;
    const r = state.report.report;
    setText("instance", typeof r.instance === "string" && r.instance ? r.instance : "—");
    renderHost(r.host);
    renderVPN();
    renderNode(r.node);
    renderChart();
    renderTable();
    renderEvents();
  }

  function schedule() {
    clearTimeout(state.timer);
    state.timer = 0;
    if (state.paused || document.hidden) return;
    state.timer = setTimeout(load, state.interval * 1000);
  }

  async function load() {
    if (state.loading) return;
    state.loading = true;
    clearTimeout(state.timer);
    const abort = new AbortController();
    const timeout = setTimeout(() => abort.abort(), FETCH_TIMEOUT_MS);
    try {
      const response = await fetch("metrics", {
        cache: "no-store",
        redirect: "manual",
        credentials: "same-origin",
        headers: { Accept: "application/json" },
        signal: abort.signal,
      });
      if (response.type === "opaqueredirect" || (response.status >= 300 && response.status < 400) ||
          response.status === 401 || response.status === 403) {
        window.location.assign("login");
        return;
      }
      if (!response.ok) throw new Error("status " + response.status);
      const got = validate(await response.json());
      const seconds = got.report.intervalSeconds;
      state.interval = isNum(seconds) ? Math.min(60, Math.max(1, seconds)) : 5;
      state.report = got;
      state.samples = got.samples;
      state.events = got.events;
      state.failed = false;
    } catch (e) {
      state.failed = true;
    } finally {
      clearTimeout(timeout);
      state.loading = false;
    }
    render();
    schedule();
  }

  function press(group, button) {
    for (const b of group.querySelectorAll("button")) b.setAttribute("aria-pressed", String(b === button));
  }

  function start() {
    for (const b of document.querySelectorAll("[data-minutes]")) {
      b.addEventListener("click", () => {
        state.minutes = Number(b.dataset.minutes);
        press(b.parentElement, b);
        renderChart();
        renderTable();
      });
    }
    for (const b of document.querySelectorAll("[data-filter]")) {
      b.addEventListener("click", () => {
        state.filter = b.dataset.filter;
        press(b.parentElement, b);
        renderEvents();
      });
    }
    const pause = $("pause");
    pause.addEventListener("click", () => {
      state.paused = !state.paused;
      pause.setAttribute("aria-pressed", String(state.paused));
      pause.textContent = state.paused ? "Продолжить" : "Пауза";
      renderStatus();
      if (state.paused) schedule();
      else load();
    });
    $("refresh").addEventListener("click", load);
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) schedule();
      else if (!state.paused) load();
    });
    if (typeof ResizeObserver === "function") {
      let width = 0;
      new ResizeObserver(() => {
        const w = $("chart").clientWidth;
        if (w !== width) {
          width = w;
          renderChart();
        }
      }).observe($("chart"));
    }
    load();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
