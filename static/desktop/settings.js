// The settings tab: recognition engine and cloud keys with their test, the local model's
// download, the tablet mirror switch (with the window picture greyed out where this computer cannot
// capture it) and the relay address; consent to online recognition.
import { api } from "./api.js";
import { UI } from "./ui.js";

const $ = (id) => document.getElementById(id);
const UPLOADING = new Set(["official", "qwen", "deepseek"]);

let settings = null;
let downloadTimer = 0;

function selectedEngine() {
  return document.querySelector('input[name="engine"]:checked')?.value || "qwen";
}

function showEngineBlocks() {
  const engine = selectedEngine();
  for (const block of document.querySelectorAll(".key-block")) block.hidden = block.dataset.engine !== engine;
  document.querySelector(".local-block").dataset.selected = engine === "local";
}

function showKeyStates(current) {
  $("qwen-key-state").textContent = current.has_qwen_key ? "已设置" : "未设置";
  $("qwen-key-state").dataset.set = current.has_qwen_key;
  $("deepseek-key-state").textContent = current.has_deepseek_key ? "已设置" : "未设置";
  $("deepseek-key-state").dataset.set = current.has_deepseek_key;
  $("official-base-state").textContent = current.official_base ? "已设置" : "未设置";
  $("official-base-state").dataset.set = !!current.official_base;
}

function fill(current) {
  settings = current;
  const radio = document.querySelector(`input[name="engine"][value="${CSS.escape(current.engine)}"]`);
  if (radio) radio.checked = true;
  showKeyStates(current);
  $("mirror-enabled").checked = !!current.mirror_enabled;
  $("relay-url").value = current.relay_url || "";
  $("official-base").value = current.official_base || "";
  $("relay-url").placeholder = current.has_relay ? "已设置（密钥不显示）" : "https://域名/mathwick/r/房间码#pc=电脑端密钥";
  $("version").textContent = current.version;
  showEngineBlocks();
}

export async function loadSettings() {
  showWindowMirror();
  try {
    fill(await api.get("/config"));
  } catch (error) {
    UI.showError(error);
  }
}

// The window picture of the writer needs an X display with compositing; where this computer has
// none, its switch is shown greyed out with the capture probe's reason. The slide and document
// views do not need it and stay under the main switch.
async function showWindowMirror() {
  let capture = null;
  try {
    const response = await fetch("/api/mirror/meta", { cache: "no-store" });
    capture = (await response.json())?.capture || null;
  } catch (error) {
    capture = null;
  }
  const unsupported = capture?.supported === false;
  $("window-mirror-row").hidden = !unsupported;
  $("window-mirror").checked = false;
  const reason = capture?.reason || "这台电脑抓不到窗口画面";
  $("window-mirror-reason").textContent = unsupported
    ? `${/[。！]$/.test(reason) ? reason : reason + "。"}这只影响「文字同屏」，幻灯片和文档视图照常可用。`
    : "";
}

// Asks once whether images may leave the computer. Resolves to true when online recognition may
// be used.
export async function askConsent(engine) {
  const where = engine === "official" ? "Mathwick 的在线识别服务" : engine === "deepseek" ? "DeepSeek" : "阿里云百炼（千问）";
  const answer = await UI.ask({
    title: "允许把公式图片发到网上识别吗？",
    text: `识别时，截图或平板上手写的公式图片会发送给 ${where}，由它返回 LaTeX。只发送要识别的那张图片，不发送文档、幻灯片或其它文件。不同意的话，可以改用本地识别（图片不出这台电脑）。`,
    buttons: [
      { value: "local", label: "改用本地识别" },
      { value: "agree", label: "同意，使用在线识别", primary: true },
    ],
  });
  const body = answer === "agree" ? { agree: true } : answer === "local" ? { use_local: true } : {};
  try {
    const reply = await api.post("/api/online_consent", body);
    if (answer) UI.toast(answer === "agree" ? "已同意在线识别" : "已改用本地识别", { tone: "success" });
    await loadSettings();
    return reply.online_consent;
  } catch (error) {
    UI.showError(error);
    return false;
  }
}

async function save(event) {
  event.preventDefault();
  const engine = selectedEngine();
  const body = { engine, mirror_enabled: $("mirror-enabled").checked };
  const relay = $("relay-url").value.trim();
  if (relay !== (settings?.relay_url || "")) body.relay_url = relay;
  const officialBase = $("official-base").value.trim();
  if (officialBase !== (settings?.official_base || "")) body.official_base = officialBase;
  for (const [input, key] of [["qwen-key", "qwen_api_key"], ["deepseek-key", "deepseek_api_key"]]) {
    const value = $(input).value.trim();
    if (value) body[key] = value;
  }
  const button = $("save-settings");
  button.disabled = true;
  try {
    await api.post("/config", body);
    $("qwen-key").value = "";
    $("deepseek-key").value = "";
    UI.toast("设置已保存", { tone: "success" });
    await loadSettings();
    if (UPLOADING.has(engine) && !settings.online_consent) await askConsent(engine);
  } catch (error) {
    UI.showError(error);
  } finally {
    button.disabled = false;
  }
}

async function testKey(button) {
  const engine = button.dataset.engine;
  const typed = $(`${engine}-key`).value.trim();
  button.classList.add("busy");
  button.disabled = true;
  try {
    // A key typed but not saved yet is saved first: the test uses the stored key.
    if (typed) {
      await api.post("/config", { [`${engine}_api_key`]: typed });
      $(`${engine}-key`).value = "";
      showKeyStates(await api.get("/config"));
    }
    await api.post("/test_key", { engine });
    UI.toast("Key 可以用", { tone: "success", detail: engine === "qwen" ? "千问服务已确认这个 Key" : "DeepSeek 已确认这个 Key" });
  } catch (error) {
    UI.showError(error);
  } finally {
    button.classList.remove("busy");
    button.disabled = false;
  }
}

function megabytes(bytes) {
  return bytes >= 1073741824 ? (bytes / 1073741824).toFixed(2) + " GB" : (bytes / 1048576).toFixed(1) + " MB";
}

function showDownload(status) {
  const { local, download } = status;
  $("local-state").textContent = local.available ? "已就绪，可以离线识别" : local.reason || "还不能用";
  $("local-state").dataset.ready = local.available;
  const running = download.state === "downloading" || download.state === "verifying";
  $("download").hidden = !(running || download.state === "error" || download.state === "cancelled");
  $("download-start").hidden = running || local.available;
  $("download-start").textContent = download.state === "cancelled" || download.state === "error" ? "继续下载" : "下载本地模型（约 1.4 GB）";
  $("download-cancel").hidden = !running;
  const percent = download.total > 0 ? Math.min(100, (download.done / download.total) * 100) : 0;
  const bar = document.querySelector("#download .bar");
  bar.style.width = percent.toFixed(1) + "%";
  document.querySelector("#download .progress").setAttribute("aria-valuenow", percent.toFixed(0));
  document.querySelector("#download .progress").dataset.state = download.state;
  let text = "";
  if (running) {
    text = `${download.state === "verifying" ? "正在校验" : "正在下载"} ${percent < 10 ? percent.toFixed(1) : percent.toFixed(0)}%（${megabytes(download.done)} / ${megabytes(download.total)}）`;
    if (download.speed > 0) text += `　${megabytes(download.speed)}/s`;
    if (download.source) text += `　来源：${download.source}`;
  } else if (download.state === "cancelled") {
    text = "已取消，下次从断点继续";
  } else if (download.state === "error") {
    text = download.error || "下载没有成功";
  }
  $("download-text").textContent = text;
  clearTimeout(downloadTimer);
  if (running) downloadTimer = setTimeout(refreshDownload, 500);
}

export async function refreshDownload() {
  try {
    showDownload(await api.get("/api/local_model/status"));
  } catch (error) {
    UI.showError(error);
  }
}

export function setupSettings() {
  $("settings-form").addEventListener("submit", save);
  for (const radio of document.querySelectorAll('input[name="engine"]')) radio.addEventListener("change", showEngineBlocks);
  for (const button of document.querySelectorAll(".test-key")) button.addEventListener("click", () => testKey(button));
  $("download-start").addEventListener("click", async () => {
    try {
      showDownload({ local: { available: false }, download: (await api.post("/api/local_model/download")).download });
      refreshDownload();
    } catch (error) {
      UI.showError(error);
    }
  });
  $("download-cancel").addEventListener("click", async () => {
    try {
      await api.post("/api/local_model/cancel");
      UI.toast("下载已取消", { detail: "已下载的部分会保留，下次接着下" });
    } catch (error) {
      UI.showError(error);
    }
    setTimeout(refreshDownload, 300);
  });
  $("open-logs").addEventListener("click", async () => {
    try {
      const reply = await api.post("/api/logs/open");
      UI.toast("已打开日志文件夹", { detail: reply.path });
    } catch (error) {
      UI.showError(error);
    }
  });
  $("diag-export").addEventListener("click", async () => {
    try {
      const reply = await api.post("/api/diag/export");
      UI.toast("诊断包已导出", { tone: "success", detail: reply.path });
    } catch (error) {
      UI.showError(error);
    }
  });
  $("update-check").addEventListener("click", async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      const reply = await api.post("/api/update/check");
      if (!reply.checked) UI.toast("没能检查更新", { tone: "error", detail: reply.check_error });
      else if (reply.info) UI.toast(`有新版本 ${reply.info.latest}`, { detail: "窗口顶部可以去下载" });
      else UI.toast("已经是最新版本", { tone: "success", detail: `当前 ${reply.current}` });
    } catch (error) {
      UI.showError(error);
    } finally {
      button.disabled = false;
    }
  });
  $("window-mode").addEventListener("click", async () => {
    try {
      await api.post("/api/window/mode", { mode: "toggle" });
    } catch (error) {
      UI.showError(error);
    }
  });
}
