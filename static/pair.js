// Pairing page: the QR code of each road, the live state of the USB and relay links, and renewal
// of the pairing token.
const body = document.body;
const lanIp = body.dataset.lanIp || "";
const relayEnabled = body.dataset.relayEnabled === "true";
const RENEWED_KEY = "mwk.pair.renewed";
const STATUS_POLL_MS = 3000;
const LAN_POLL_MS = 5000;

const $ = (id) => document.getElementById(id);

async function getJson(url, options) {
  const response = await fetch(url, { cache: "no-store", ...options });
  let reply = null;
  try {
    reply = await response.json();
  } catch {
    reply = null;
  }
  if (!reply || typeof reply !== "object") reply = { ok: false, error: `电脑端返回了意外的内容（${response.status}）` };
  return reply;
}

let toastTimer = 0;
function toast(text, tone = "ok") {
  const el = $("toast");
  el.textContent = text;
  el.dataset.tone = tone;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 4000);
}

function showQrMessage(figure, title, hint) {
  figure.querySelector("img").hidden = true;
  const box = figure.querySelector(".qr-message");
  box.querySelector("strong").textContent = title;
  box.querySelector(".qr-hint").textContent = hint || "";
  box.hidden = false;
  figure.dataset.state = "message";
}

// Shows the road's QR code, or the service's reason when it cannot make one.
async function loadQr(kind) {
  const figure = $("qr-" + kind);
  figure.dataset.state = "loading";
  try {
    const response = await fetch(`/pair_qr.png?kind=${kind}`, { cache: "no-store" });
    if (!response.ok) {
      let reply = {};
      try { reply = await response.json(); } catch { /* not a JSON reply */ }
      if (reply.code === "no_lan") {
        showNoLan();
      } else {
        showQrMessage(figure, reply.error || `二维码生成失败（${response.status}）`, reply.hint);
      }
      return;
    }
    const img = figure.querySelector("img");
    const previous = img.src;
    img.src = URL.createObjectURL(await response.blob());
    if (previous.startsWith("blob:")) URL.revokeObjectURL(previous);
    await img.decode().catch(() => {});
    img.hidden = false;
    figure.querySelector(".qr-message").hidden = true;
    figure.dataset.state = "ready";
  } catch {
    showQrMessage(figure, "连不上本机服务", "确认 Mathwick 还在运行，然后刷新这个页面");
  }
}

function showNoLan() {
  const figure = $("qr-wifi");
  figure.querySelector("img").hidden = true;
  figure.querySelector(".qr-message").hidden = false;
  figure.dataset.state = "no-lan";
  $("lan-ip").textContent = "未找到";
  $("lan-ip").classList.add("missing");
  $("browser-link").hidden = true;
}

function setLinkState(el, tone, text) {
  el.dataset.tone = tone;
  el.textContent = text;
}

async function pollUsb() {
  const el = $("usb-state");
  try {
    const usb = await getJson("/api/usb_status");
    if (!usb.ok) {
      setLinkState(el, "bad", usb.error || "读不到 USB 状态");
    } else if (usb.connected) {
      setLinkState(el, "ok", `已连接：${usb.model || "安卓平板"}`);
    } else if (usb.hint) {
      // Nothing plugged in is the usual state of a teacher on Wi-Fi: said calmly, not as a warning.
      setLinkState(el, usb.hint.startsWith("没有检测到") ? "off" : "wait", usb.hint);
    } else {
      setLinkState(el, "wait", "等待平板用数据线连上…");
    }
  } catch {
    setLinkState(el, "bad", "连不上本机服务");
  }
  setTimeout(pollUsb, STATUS_POLL_MS);
}

const RELAY_TONES = { online: "ok", connecting: "wait", error: "bad" };

async function pollRelay() {
  const el = $("relay-state");
  try {
    const relay = await getJson("/api/relay_status");
    if (!relay.ok) {
      setLinkState(el, "bad", relay.error || "读不到中继状态");
    } else if (relay.state === "off") {
      setLinkState(el, "off", "");
    } else {
      setLinkState(el, RELAY_TONES[relay.state] || "wait", relay.detail || "");
    }
  } catch {
    setLinkState(el, "bad", "连不上本机服务");
  }
  setTimeout(pollRelay, STATUS_POLL_MS);
}

// The page carries the LAN address it was made with; when the computer's address changes (Wi-Fi
// joined, cable plugged in), a fresh page carries the new one.
async function watchLan() {
  try {
    const info = await getJson("/api/info");
    if (info.ok && (info.lan_ip || "") !== lanIp) {
      location.reload();
      return;
    }
  } catch { /* the next round tries again */ }
  setTimeout(watchLan, LAN_POLL_MS);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    const done = document.execCommand("copy");
    area.remove();
    return done;
  }
}

function setupCopy() {
  for (const button of document.querySelectorAll("[data-copy]")) {
    button.addEventListener("click", async () => {
      const text = $(button.dataset.copy).textContent.trim();
      if (await copyText(text)) toast("已复制，可以发到平板上打开");
      else toast("复制失败，请手动选中地址复制", "bad");
    });
  }
}

function setupRenewal() {
  const dialog = $("renew-dialog");
  const confirmButton = $("renew-confirm");
  const cancelButton = $("renew-cancel");
  const errorEl = $("renew-error");
  const close = () => {
    if (confirmButton.disabled) return;
    dialog.hidden = true;
    $("renew").focus();
  };
  $("renew").addEventListener("click", () => {
    errorEl.hidden = true;
    dialog.hidden = false;
    cancelButton.focus();
  });
  cancelButton.addEventListener("click", close);
  dialog.addEventListener("click", (event) => { if (event.target === dialog) close(); });
  document.addEventListener("keydown", (event) => { if (event.key === "Escape" && !dialog.hidden) close(); });
  confirmButton.addEventListener("click", async () => {
    confirmButton.disabled = cancelButton.disabled = true;
    confirmButton.textContent = "正在更换…";
    let reply;
    try {
      reply = await getJson("/api/pair_token/regenerate", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    } catch {
      reply = { ok: false, error: "连不上本机服务", hint: "确认 Mathwick 还在运行，然后再试" };
    }
    if (reply.ok) {
      sessionStorage.setItem(RENEWED_KEY, "1");
      location.reload();
      return;
    }
    errorEl.textContent = [reply.error, reply.hint].filter(Boolean).join("。");
    errorEl.hidden = false;
    confirmButton.disabled = cancelButton.disabled = false;
    confirmButton.textContent = "更换";
  });
}

// Opened inside the desktop window the page replaced the main page: offer the way back.
function setupBack() {
  if (history.length <= 1) return;
  const back = $("back");
  back.hidden = false;
  back.addEventListener("click", (event) => {
    event.preventDefault();
    history.back();
  });
}

function start() {
  setupBack();
  if (lanIp) {
    loadQr("wifi");
  } else {
    showNoLan();
  }
  $("lan-retry").addEventListener("click", () => location.reload());
  loadQr("usb");
  if (relayEnabled) {
    loadQr("relay");
    $("relay-link").hidden = false;
  } else {
    $("road-relay").classList.add("disabled");
    $("relay-off").hidden = false;
    $("qr-relay").dataset.state = "off";
  }
  setupCopy();
  setupRenewal();
  if (sessionStorage.getItem(RENEWED_KEY)) {
    sessionStorage.removeItem(RENEWED_KEY);
    toast("配对码已更换。之前连过的平板请重新扫 WiFi 二维码。");
  }
  pollUsb();
  if (relayEnabled) pollRelay();
  watchLan();
}

start();
