#include "recognize/official_client.h"


#include <algorithm>
#include <thread>

#include "foundation/log.h"
#include "foundation/version.h"
#include "foundation/text.h"

namespace mwk::recognize {

namespace {

struct TableEntry {
  const char* code;
  const char* message;
  const char* hint;
  int status;
};

constexpr TableEntry kErrorTable[] = {
    {"bad_input", "在线识别收到的内容不对", "重新写一次再试", 400},
    {"rate_limited", "在线识别用得太快了", "等一分钟再试", 429},
    {"client_too_old", "电脑端版本太旧，在线识别用不了", "到官网下载新版本", 426},
    // The service normally sends its own text for this one.
    {"upstream_failed", "在线识别服务暂时不可用", "稍后再试", 502},
    {"not_configured", "在线识别服务还没准备好", "稍后再试", 503},
    {"official_offline", "连不上在线识别服务器", "检查网络后再试", 503},
    {"official_not_configured", "在线识别服务的地址还没有设置", "在设置里填写在线识别服务地址，或换用其他识别引擎", 503},
    {"official_timeout", "在线识别服务器太久没有回应", "检查网络后再试", 503},
    {"official_bad_reply", "在线识别服务器暂时出了问题", "稍后再试", 502},
};
constexpr TableEntry kUnlisted{"", "在线识别服务出了问题", "稍后再试", 502};

std::string text_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

OfficialError::OfficialError(const std::string& message, std::string hint, std::string code,
                             int status, nlohmann::json data)
    : UserFacingError(message, std::move(hint), std::move(code), status), data_(std::move(data)) {}

OfficialError official_error(const std::string& code, const std::string& message,
                             const std::string& hint, int http_status, nlohmann::json data) {
  const TableEntry* entry = &kUnlisted;
  for (const auto& e : kErrorTable) {
    if (code == e.code) entry = &e;
  }
  int status = entry->status;
  if (entry == &kUnlisted) status = http_status >= 400 && http_status <= 599 ? http_status : 502;
  return OfficialError(message.empty() ? entry->message : message, hint.empty() ? entry->hint : hint,
                       code, status, std::move(data));
}

PacingQueue::PacingQueue()
    : PacingQueue(steady_seconds, [](double s) {
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
      }) {}

PacingQueue::PacingQueue(Clock clock, Sleep sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

void PacingQueue::acquire() {
  const double deadline = clock_() + OFFICIAL_PACE_MAX_WAIT_S;
  while (true) {
    double wait = 0;
    double now = 0;
    {
      std::lock_guard lock(mutex_);
      now = clock_();
      while (!sends_.empty() && now - sends_.front() >= OFFICIAL_PACE_WINDOW_S) sends_.pop_front();
      if (sends_.size() < static_cast<std::size_t>(OFFICIAL_PACE_LIMIT)) {
        sends_.push_back(now);
        return;
      }
      wait = OFFICIAL_PACE_WINDOW_S - (now - sends_.front()) + 0.05;
    }
    if (now + wait > deadline) {
      log::get("mwk.recognizer")->warn("最近一分钟发出的在线识别太多，这次不再排队");
      throw official_error("rate_limited");
    }
    sleep_(std::min(wait, 1.0));
  }
}

std::size_t PacingQueue::in_window() {
  std::lock_guard lock(mutex_);
  double now = clock_();
  while (!sends_.empty() && now - sends_.front() >= OFFICIAL_PACE_WINDOW_S) sends_.pop_front();
  return sends_.size();
}

OfficialClient::OfficialClient(const Config& config, EnvLookup env)
    : config_(config),
      env_(std::move(env)),
      http_(HttpClient::Proxy::from_environment),
      pacing_(std::make_unique<PacingQueue>()) {
  timeouts_.connect = std::chrono::seconds(8);
  timeouts_.read = std::chrono::seconds(50);
}

void OfficialClient::set_pacing_clock(PacingQueue::Clock clock, PacingQueue::Sleep sleep) {
  pacing_ = std::make_unique<PacingQueue>(std::move(clock), std::move(sleep));
}

std::string OfficialClient::base_url() const {
  std::string base;
  if (auto v = env_("MWK_OFFICIAL_BASE")) base = trim(*v);
  if (base.empty()) {
    auto settings = config_.load();
    auto it = settings.find("official_base");
    if (it != settings.end() && it->is_string()) base = trim(it->get<std::string>());
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

nlohmann::json OfficialClient::recognize(const std::string& image_bytes, const std::string& mimetype) {
  if (image_bytes.size() > OFFICIAL_MAX_IMAGE_BYTES) {
    throw BadInput("图片太大，在线识别收不了", "框小一点再试", "bad_image");
  }
  // There is no built-in address: images go only where the teacher's settings say.
  if (base_url().empty()) throw official_error("official_not_configured");
  pacing_->acquire();
  return send(image_bytes, mimetype);
}

nlohmann::json OfficialClient::send(const std::string& image_bytes, const std::string& mimetype) {
  auto logger = log::get("mwk.recognizer");
  const std::string path = "/api/v1/recognize";
  const std::string url = base_url() + path;
  HttpRequestOptions options;
  options.headers = {{"X-MWK-Client", client_header()}, {"Accept", "application/json"}};
  options.timeouts = timeouts_;
  MultipartPart image{"image", image_bytes, mimetype == "image/jpeg" ? "formula.jpg" : "formula.png", mimetype};
  HttpResponse reply;
  try {
    reply = http_.post_multipart(url, {image}, options);
  } catch (const HttpClientError& e) {
    logger->info("在线识别请求失败（{}）：{}", static_cast<int>(e.kind()), log::redact(e.what()));
    if (e.kind() == HttpClientError::Kind::timeout) throw official_error("official_timeout");
    throw official_error("official_offline");
  }
  const int http_status = static_cast<int>(reply.status);
  nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    logger->warn("在线识别回复不是 JSON 对象：HTTP {} {}", http_status, path);
    throw official_error("official_bad_reply", "", "", http_status, {{"http_status", http_status}});
  }
  auto ok = body.find("ok");
  if (http_status < 400 && ok != body.end() && ok->is_boolean() && ok->get<bool>()) return body;

  std::string code = text_member(body, "code");
  if (code.empty()) code = http_status >= 500 ? "official_bad_reply" : "bad_input";
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [key, value] : body.items()) {
    if (key != "ok" && key != "code" && key != "error" && key != "hint") data[key] = value;
  }
  logger->info("在线识别失败：{} HTTP {} code={}", path, http_status, code);
  throw official_error(code, text_member(body, "error"), text_member(body, "hint"), http_status, std::move(data));
}

}  // namespace mwk::recognize
