// The desktop page: wires the formula editor, the history, the tablet card and the settings
// together, polls the service's state once a second, and defines the functions the service
// calls in the window.
import { api } from "./api.js";
import { UI } from "./ui.js";
import { offerMathFonts } from "./fonts.js";
import { setupFormula, setLatex, recognizeClipboard } from "./formula.js";
import { setupHistory, loadHistory, loadRecent } from "./history.js";
import { setupSettings, loadSettings, refreshDownload, askConsent } from "./settings.js";

const $ = (id) => document.getElementById(id);
let state = null;
let askingConsent = false;
let fontsOffered = false;
let offlineSince = 0;

function showTab(name) {
  for (const tab of document.querySelectorAll(".tab")) tab.setAttribute("aria-selected", String(tab.dataset.tab === name));
  for (const panel of document.querySelectorAll(".panel")) panel.hidden = panel.dataset.panel !== name;
  if (name === "history") loadHistory();
  if (name === "formula") loadRecent();
  if (name === "settings") {
    loadSettings();
    refreshDownload();
  }
}

function setLink(name, on, text) {
  $(`${name}-dot`).dataset.on = on;
  $(`${name}-text`).textContent = text;
}

function showState(next) {
  state = next;
  const pill = $("service-state");
  const tablet = next.wifi?.connected || next.usb?.connected || next.relay?.state === "online";
  pill.className = "pill pill-ok";
  pill.textContent = tablet ? "平板已连接" : "服务运行中";
  pill.title = `本机服务端口 ${next.port}`;

  setLink("wifi", !!next.wifi?.connected, next.wifi?.connected ? "已连接" : next.lan_ip ? "等待平板扫码" : "没有局域网地址");
  setLink("usb", !!next.usb?.connected, next.usb?.connected ? `已连接 ${next.usb.model || ""}`.trim() : next.usb?.hint || "未连接");
  const relay = next.relay || {};
  setLink("relay", relay.state === "online", relay.detail || "未配置");
  const ip = $("lan-ip");
  ip.textContent = next.lan_ip || "未找到";
  $("no-lan").hidden = !!next.lan_ip;

  if (next.engine !== "local" && !next.has_key && (next.engine === "qwen" || next.engine === "deepseek")) {
    UI.banner("no-key", { tone: "warn", html: `识别用的 ${next.engine === "qwen" ? "千问" : "DeepSeek"} 还没有填 Key：在 <a href="#" data-go="settings">设置</a> 里填入并测试，或改用在线识别。` });
  } else {
    UI.removeBanner("no-key");
  }
  showUpdate(next.update);
  showHotkeys(next.hotkeys);
  // One question at a time: the font offer waits until the consent question is answered.
  if (!fontsOffered && !next.consent_wanted && !askingConsent) {
    fontsOffered = true;
    offerMathFonts();
  }
  if (next.consent_wanted && !askingConsent) {
    askingConsent = true;
    askConsent(next.engine).finally(() => (askingConsent = false));
  }
}

// The global hotkeys as the service registered them, under the tip of the formula tab.
function showHotkeys(hotkeys) {
  let line = $("hotkeys");
  if (!line) {
    line = document.createElement("p");
    line.id = "hotkeys";
    line.className = "tip hotkeys";
    document.querySelector('[data-panel="formula"] .tip')?.after(line);
  }
  const keys = hotkeys?.keys || [];
  line.hidden = keys.length === 0;
  if (line.hidden) return;
  const text = hotkeys.available
    ? "快捷键：" +
      keys
        .map(({ name, state }) => {
          const [combo, what] = String(name).replace("）", "").split("（");
          const note = state === "fallback" ? "（被其他程序占用，改用备用方式监听）" : state === "failed" ? "（没注册上，不可用）" : "";
          return `${combo} ${what || ""}${note}`.trim();
        })
        .join("；") +
      "。" +
      (hotkeys.note ? hotkeys.note + "。" : "")
    : `${hotkeys.reason || "全局快捷键不可用"}：用系统截图把公式复制到剪贴板，再点「识别剪贴板图片」。`;
  if (line.textContent !== text) line.textContent = text;
}

function showUpdate(update) {
  if (!update?.show || !update.info) {
    UI.removeBanner("update");
    return;
  }
  const info = update.info;
  const el = UI.banner("update", {
    tone: info.required ? "error" : "info",
    html: `<span></span><button type="button" data-act="download" class="link">去下载</button><button type="button" data-act="skip" class="link">跳过这个版本</button><button type="button" data-act="dismiss" class="close" aria-label="关闭">×</button>`,
  });
  el.querySelector("span").textContent = info.required
    ? `Mathwick ${info.latest} 已发布，当前版本太旧，要继续使用在线识别需要更新。`
    : `Mathwick ${info.latest} 已发布。${info.notes ? info.notes : ""}`;
  if (!el.dataset.acked) {
    el.dataset.acked = "1";
    api.post("/api/update/ack", { version: info.latest, action: "shown" }).catch(() => {});
  }
  el.onclick = async (event) => {
    const act = event.target.dataset?.act;
    if (!act) return;
    try {
      if (act === "download") await api.post("/api/open_site", { page: "download" });
      else {
        await api.post("/api/update/ack", { version: info.latest, action: act });
        UI.removeBanner("update");
      }
    } catch (error) {
      UI.showError(error);
    }
  };
}

async function poll() {
  try {
    showState(await api.get("/api/ui_state"));
    if (offlineSince) UI.removeBanner("offline");
    offlineSince = 0;
  } catch (error) {
    if (!offlineSince) offlineSince = Date.now();
    $("service-state").className = "pill pill-bad";
    $("service-state").textContent = "连不上服务";
    if (Date.now() - offlineSince > 2500) UI.banner("offline", { tone: "error", html: "连不上本机的 Mathwick 服务。它可能已经退出：重新打开 Mathwick 后这里会自动恢复。" });
  } finally {
    setTimeout(poll, 1000);
  }
}

// Which WPS programs the add-in connects from. While none does, a banner says the one thing to do
// next (the service works out why: no WPS, lists not written, add-ins not allowed, WPS closed, a
// restart needed, no document open).
async function pollWps() {
  try {
    const reply = await api.get("/api/mac/wps");
    const on = Object.entries(reply.apps || {}).filter(([, connected]) => connected).map(([app]) => app);
    const names = { powerpoint: "WPS 演示", word: "WPS 文字" };
    const diagnosis = reply.diagnosis || {};
    const nextStep = diagnosis.next_step || "在 WPS 里打开要插公式的文档或演示，就会自动连上。";
    $("wps-dot").dataset.on = on.length > 0;
    $("wps-text").textContent = on.length ? `${on.map((app) => names[app] || app).join("、")}已连接` : "未连接 WPS";
    if (on.length) {
      UI.removeBanner("wps");
    } else {
      const el = UI.banner("wps", { tone: "info", html: "<span><b></b>：<span></span></span>" });
      el.querySelector("b").textContent = reply.restart_needed || diagnosis.state === "restart_wps" ? "还差一步" : "还没连上 WPS";
      el.querySelector("span span").textContent = nextStep;
    }
  } catch {
    // The service poll already shows when the service is gone.
  } finally {
    setTimeout(pollWps, 5000);
  }
}

// Functions the service runs in the window.
window.setLatexFromTablet = (latex) => {
  showTab("formula");
  setLatex(String(latex || ""));
  UI.toast("收到平板发来的公式", { tone: "success" });
};
window.showStatus = (kind, text) => UI.toast(String(text || ""), { tone: kind === "err" ? "error" : kind === "ok" ? "success" : "info" });
window.autoRecognize = () => {
  showTab("formula");
  recognizeClipboard();
};
window.MWK_PLATFORM = window.MWK_PLATFORM || "linux";
window.UI = UI;

document.addEventListener("click", (event) => {
  const go = event.target.closest?.("[data-go]");
  if (go) {
    event.preventDefault();
    showTab(go.dataset.go);
  }
});
// The pairing page opens over this page: the window has no browser controls to come back with.
$("pair-link").addEventListener("click", (event) => {
  event.preventDefault();
  $("pair-frame").src = $("pair-link").getAttribute("href");
  $("pair-dialog").showModal();
});
$("pair-close").addEventListener("click", () => $("pair-dialog").close());
$("pair-dialog").addEventListener("close", () => ($("pair-frame").src = "about:blank"));

for (const tab of document.querySelectorAll(".tab")) tab.addEventListener("click", () => showTab(tab.dataset.tab));
setupFormula({ changed: loadRecent, frontmost: () => state?.frontmost || "" });
setupHistory({ use: (latex) => { showTab("formula"); setLatex(latex); } });
setupSettings();
$("usb-row").hidden = window.MWK_PLATFORM === "mac";
poll();
pollWps();
loadRecent();
$("latex").focus();
