// Calls to the computer: the pairing token (from the scanned link, kept on the tablet) goes with
// every call; failures become ApiError with the reply's message, hint and code.
//
// Opened from the relay's QR code (…/r/<room>), the app reaches the computer through the relay
// instead: each call becomes a task in the room, and its result is collected with long polls. The
// relay carries the formula calls only; the slide picture and the edits at a tapped place need the
// local network or the USB cable.
const TOKEN_KEY = "mwk.pair_token";
const RELAY_ROOM = (location.pathname.match(/\/r\/([A-Za-z0-9_-]{8,80})$/) || [])[1] || "";
const RELAY_WAIT_S = 20;
const RELAY_ROOM_CHECK_MS = 10000;
// How long the computer may take for each kind of task, plus the trip.
const RELAY_DEADLINE_MS = { info: 20000, text_action: 75000, mobile_action: 165000 };
const RELAY_PHOTO_DEADLINE_MS = 160000;
const RELAY_UNSUPPORTED = {
  error: "通过中继连接时用不了这项功能",
  hint: "幻灯片画面、点选位置和调整公式要在同一 WiFi 或 USB 连接时使用；写好公式点「插入到当前页」即可",
  code: "relay_unsupported",
};
const MATHML_NS = "http://www.w3.org/1998/Math/MathML";

export class ApiError extends Error {
  constructor(status, body) {
    super((body && body.error) || `电脑端返回了错误（${status}）`);
    this.status = status;
    this.code = (body && body.code) || "";
    this.hint = (body && body.hint) || "";
    this.body = body || {};
  }
}

export class OfflineError extends Error {
  constructor() {
    super("连不上电脑");
    this.hint = "确认平板和电脑在同一个网络、电脑上的 Mathwick 正在运行；会自动重试";
    this.code = "offline";
  }
}

// The token of the link the tablet was opened with; it is kept and taken out of the address bar.
function takeToken() {
  const params = new URLSearchParams(location.search);
  const fromLink = params.get("token");
  if (fromLink) {
    try {
      localStorage.setItem(TOKEN_KEY, fromLink);
    } catch (e) {
      // private mode: the token lives for this page only
    }
    params.delete("token");
    const rest = params.toString();
    history.replaceState(null, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
    return fromLink;
  }
  try {
    return localStorage.getItem(TOKEN_KEY) || "";
  } catch (e) {
    return "";
  }
}

function requestId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function base64Of(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// The relay task that carries a call, or null for a call the relay does not carry.
async function relayTask(route, { json, form }) {
  const image = async () => (form && form.get("image") ? base64Of(form.get("image")) : "");
  if (route === "/api/info") return { type: "info" };
  if (route === "/api/text_action") return { type: "text_action", action: json?.action || "recognize", latex: json?.latex || "" };
  // Insertion at a tapped place needs the slide view: through the relay it goes onto the current slide.
  if (route === "/api/ppt/insert" && json) return { type: "text_action", action: "ppt", latex: json.latex || "" };
  if (route === "/api/ppt/insert" && form) return { type: "mobile_action", action: "ppt", image_b64: await image() };
  if (route === "/api/mobile_action" && form) {
    return { type: "mobile_action", action: form.get("action") || "recognize", image_b64: await image() };
  }
  if (route === "/api/photo/detect" && form) return { type: "photo_detect", image_b64: await image() };
  if (route === "/api/photo/recognize" && form) {
    return { type: "photo_recognize", image_b64: await image(), boxes: JSON.parse(form.get("boxes") || "[]") };
  }
  if (route === "/api/photo/insert") return { type: "photo_insert", body: json || {} };
  return null;
}

// Without the computer's converter at hand, the preview shows the LaTeX text itself.
function latexAsMathML(latex) {
  const doc = document.implementation.createDocument(MATHML_NS, "math", null);
  const text = doc.createElementNS(MATHML_NS, "mtext");
  text.textContent = latex || "";
  doc.documentElement.appendChild(text);
  return new XMLSerializer().serializeToString(doc);
}

export function createApi({ onUnauthorized = () => {}, onLink = () => {} } = {}) {
  const token = takeToken();

  async function reach(url, init) {
    try {
      return await fetch(url, { ...init, cache: "no-store" });
    } catch (e) {
      if (e.name === "AbortError") throw e;
      onLink(false);
      throw new OfflineError();
    }
  }

  async function relayReply(response) {
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok || !data || data.ok === false) throw new ApiError(response.status, data);
    return data;
  }

  async function viaRelay(path, options) {
    const route = path.split("?")[0];
    if (route === "/api/preview") return { ok: true, mathml: latexAsMathML(options.json?.latex) };
    const task = await relayTask(route, options);
    if (!task) throw new ApiError(0, RELAY_UNSUPPORTED);
    const base = new URL("../api/tablet/", location.href);
    const room = encodeURIComponent(RELAY_ROOM);
    const added = await relayReply(await reach(`${base}task?room=${room}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(task),
      signal: options.signal,
    }));
    const deadline = Date.now() + (RELAY_DEADLINE_MS[task.type] || RELAY_PHOTO_DEADLINE_MS);
    while (true) {
      const url = `${base}result?room=${room}&id=${encodeURIComponent(added.id)}&wait=${RELAY_WAIT_S}`;
      const reply = await relayReply(await reach(url, { signal: options.signal }));
      if (reply.done) {
        onLink(true);
        const result = reply.result || {};
        const status = result.status_code || result.status || 200;
        if (result.ok === false || status >= 400) throw new ApiError(status, result);
        return result;
      }
      onLink(reply.pc_online !== false);
      if (Date.now() > deadline) {
        throw new ApiError(504, {
          error: "电脑端没有及时回应",
          hint: reply.pc_online ? "电脑可能正忙，稍后再试" : "确认电脑上的 Mathwick 正在运行，并且显示已连接中继",
          code: "relay_timeout",
        });
      }
    }
  }

  // `onHeaders` sees the reply's headers (304 included) before the body is read.
  async function request(path, { method = "GET", json, form, raw = false, signal, onHeaders } = {}) {
    if (RELAY_ROOM) return viaRelay(path, { method, json, form, raw, signal });
    const headers = {};
    if (token) headers["X-MWK-Token"] = token;
    let body;
    if (json !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(json);
    } else if (form) {
      body = form;
    }
    // A write sent twice (a flaky network) runs once on the computer.
    if (method === "POST") headers["X-MWK-Request-Id"] = requestId();
    let response;
    try {
      response = await fetch(path, { method, headers, body, signal, cache: "no-store" });
    } catch (e) {
      if (e.name === "AbortError") throw e;
      onLink(false);
      throw new OfflineError();
    }
    onLink(true);
    if (onHeaders) onHeaders(response.headers);
    if (response.status === 401) {
      onUnauthorized();
      throw new ApiError(401, { error: "请重新扫码", hint: "在电脑上的 Mathwick 里打开配对二维码，用平板再扫一次", code: "unauthorized" });
    }
    if (response.status === 304) return { notModified: true };
    // raw "response": the caller reads the body and the headers itself.
    if (raw === "response" && response.ok) return response;
    if (raw && response.ok) return response.blob();
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok || !data || data.ok === false) throw new ApiError(response.status, data);
    return data;
  }

  // Through the relay the room is the pass; the link state says whether the computer is polling it.
  if (RELAY_ROOM) {
    const watchRoom = async () => {
      try {
        const url = new URL(`../api/tablet/room?room=${encodeURIComponent(RELAY_ROOM)}`, location.href);
        onLink((await relayReply(await reach(url, {}))).pc_online === true);
      } catch (e) {
        if (e instanceof ApiError) onLink(false);
      }
      setTimeout(watchRoom, RELAY_ROOM_CHECK_MS);
    };
    watchRoom();
  }
  // Through the relay only the formula calls reach the computer: no slide picture, no page turns.
  // `url` gives an address that carries the token itself, for what the page loads without script
  // (pictures in the document view).
  const url = (path) => (token ? `${path}${path.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}` : path);
  return { request, url, hasToken: () => Boolean(token || RELAY_ROOM), throughRelay: Boolean(RELAY_ROOM) };
}
