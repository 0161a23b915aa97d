// Calls to the computer: the pairing token (from the scanned link, kept on the tablet) goes with
// every call; failures become ApiError with the reply's message, hint and code.
const TOKEN_KEY = "mwk.pair_token";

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

export function createApi({ onUnauthorized = () => {}, onLink = () => {} } = {}) {
  const token = takeToken();

  async function request(path, { method = "GET", json, form, raw = false, signal } = {}) {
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
    if (response.status === 401) {
      onUnauthorized();
      throw new ApiError(401, { error: "请重新扫码", hint: "在电脑上的 Mathwick 里打开配对二维码，用平板再扫一次", code: "unauthorized" });
    }
    if (response.status === 304) return { notModified: true };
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

  return { request, hasToken: () => Boolean(token) };
}
