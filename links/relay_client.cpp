#include "links/relay_client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace mwk::links {
namespace {

using json = nlohmann::json;

auto logger() { return log::get("mwk.relay"); }

constexpr const char* KEY_REFUSED = "中继拒绝了电脑端密钥（这个房间已绑定了另一台电脑，或密钥填错了）";
constexpr const char* RATE_LIMITED = "中继限制了请求频率";
constexpr const char* UNPARSABLE = "中继服务器返回了无法解析的内容";
constexpr const char* POLL_REFUSED = "中继服务器拒绝了轮询";
constexpr const char* RESULT_FAILED_DETAIL = "已连接，但上一次回传结果失败（平板那边会显示超时）";
// Cap, in characters, on how much of a non-JSON local reply is sent back as the error text.
constexpr std::size_t NON_JSON_ERROR_CHARS = 1000;

// A poll the relay answered with a refusal: the reason is the status text as it stands.
struct PollRefused {
  // Not derived from std::exception, so step can catch it apart from transport errors and report
  // the text as it stands.
  std::string reason;
};

// A factor in [0.8, 1.2) from a per-thread engine seeded once, which spreads out retries of many
// computers.
double uniform_factor() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(engine);
}

// Standard Base64 (with or without padding; line breaks and spaces ignored). Anything else is
// refused rather than decoded into a damaged image.
std::string decode_base64(const std::string& text) {
  // Built once. Every byte outside the 64-symbol alphabet maps to -1.
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0, symbols = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = table[static_cast<unsigned char>(c)];
    if (value < 0 || padding > 0) throw BadInput("图片数据无法解码（不是 Base64）", "在平板上重新拍照或手写一次", "bad_image");
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (symbols % 4 == 1 || padding > 2) throw BadInput("图片数据无法解码（Base64 不完整）", "在平板上重新拍照或手写一次", "bad_image");
  return out;
}

// A member that is missing or not a string gives the fallback.
std::string text_member(const json& task, const char* name, const std::string& fallback) {
  auto it = task.find(name);
  return it != task.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The first `count` characters of UTF-8 text, never cutting one in half.
std::string utf8_prefix(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < count; ++chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// A numeric id is sent back in its JSON form (42 gives "42"). Any other type gives empty, and step
// then drops the task.
std::string task_id(const json& task) {
  auto it = task.find("id");
  if (it == task.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// A non-JSON body becomes an error result carrying a prefix of the body. A JSON object keeps its
// own status_code if it has one, else it gets the HTTP status.
json result_of_local_reply(const HttpResponse& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) {
    return {{"ok", false}, {"error", utf8_prefix(reply.body, NON_JSON_ERROR_CHARS)}, {"status_code", reply.status}};
  }
  if (!body.is_object()) return {{"ok", false}, {"error", "电脑端返回了意外的内容"}, {"status_code", reply.status}};
  if (!body.contains("status_code")) body["status_code"] = reply.status;
  return body;
}

}  // namespace

std::chrono::seconds local_timeout(const std::string& task_type) {
  if (task_type == "mobile_action") return std::chrono::seconds(150);
  if (task_type == "text_action") return std::chrono::seconds(60);
  if (task_type == "info") return std::chrono::seconds(10);
  return std::chrono::seconds(145);  // the photo tasks
}

// The wait doubles per failure from BACKOFF_MIN: 1 failure gives MIN, 2 gives 2×MIN, and so on,
// always capped at BACKOFF_MAX. Past 5 failures MAX is used directly. A count of 0 or less counts
// as 1.
double retry_wait(int failures, double random_factor) {
  int n = std::max(failures, 1);
  double base = n > 5 ? BACKOFF_MAX : std::min(BACKOFF_MAX, BACKOFF_MIN * std::pow(2.0, n - 1));
  return base * random_factor;
}

RelayClient::RelayClient(RelayStatusBoard& board, Options options) : board_(board), options_(std::move(options)) {
  // Without an injected factor, retries use the random one.
  if (!options_.random_factor) options_.random_factor = uniform_factor;
}

RelayClient::~RelayClient() {
  stop();
  // Every wait of the thread ends within about a second once stopped.
  if (thread_.joinable()) thread_.join();
}

// Read afresh on each call, so address changes take effect on the next poll. A throwing reader is
// logged and treated as not configured.
std::string RelayClient::configured_url() {
  if (!options_.relay_url) return "";
  try {
    return trim(options_.relay_url());
  } catch (const std::exception& e) {
    logger()->warn("读取配置失败：{}", e.what());
    return "";
  }
}

bool RelayClient::address_changed_or_stopping(const std::string& polled_url) {
  return stopping() || configured_url() != polled_url;
}

// Returns early once stopping, because stop notifies wake_. A wait of 0 or less returns at once.
void RelayClient::pause(double seconds) {
  if (seconds <= 0) return;
  std::unique_lock hold(wake_lock_);
  wake_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return stopping(); });
}

// Redirects are not followed, so the key header is sent only to the configured relay.
RelayClient::PollReply RelayClient::poll(const RelayTarget& target) {
  HttpRequestOptions options;
  options.headers = {{PC_KEY_HEADER, target.pc_key}};
  options.timeouts.connect = RELAY_CONNECT_TIMEOUT;
  options.timeouts.read = POLL_READ_TIMEOUT;
  options.follow_redirects = false;
  std::string polled_url = configured_url();
  // A changed address or a stop ends the poll in flight instead of waiting out the long poll.
  options.should_abort = [this, polled_url] { return address_changed_or_stopping(polled_url); };
  auto reply = relay_http_.get(target.api_root + "/poll?room=" + target.room, options);

  // Parsed before the status checks so that a refusal can carry the relay's own error text.
  auto body = json::parse(reply.body, nullptr, false);
  if (reply.status == 403) throw PollRefused{KEY_REFUSED};
  if (reply.status == 429) throw PollRefused{RATE_LIMITED};
  if (reply.status != 200) {
    std::string reason = "中继服务器返回 " + std::to_string(reply.status);
    if (body.is_object() && body.contains("error") && body["error"].is_string() &&
        !body["error"].get<std::string>().empty()) {
      reason += "：" + body["error"].get<std::string>();
    }
    throw PollRefused{reason};
  }
  if (body.is_discarded()) throw PollRefused{UNPARSABLE};
  // Anything but an object with "ok" exactly true is a refusal. The relay's "error" text is used
  // when it is a non-empty string.
  if (!body.is_object() || body.value("ok", json(false)) != json(true)) {
    std::string error = body.is_object() ? text_member(body, "error", "") : "";
    throw PollRefused{error.empty() ? POLL_REFUSED : error};
  }
  PollReply out;
  // A missing or non-object "task" means the poll ended without work.
  if (auto it = body.find("task"); it != body.end() && it->is_object()) out.task = *it;
  return out;
}

// Never throws. Transport errors and non-200 replies are logged, and the board stays online with a
// detail saying the last result was not delivered. Only a stop aborts it, not an address change.
void RelayClient::post_result(const RelayTarget& target, const std::string& id, const json& result) {
  HttpRequestOptions options;
  options.headers = {{PC_KEY_HEADER, target.pc_key}};
  options.timeouts.connect = RELAY_CONNECT_TIMEOUT;
  options.timeouts.read = RESULT_READ_TIMEOUT;
  options.follow_redirects = false;
  options.should_abort = [this] { return stopping(); };
  json body = {{"room", target.room}, {"id", id}, {"result", result}, {"pc_key", target.pc_key}};
  HttpResponse reply;
  try {
    reply = relay_http_.post_json(target.api_root + "/result", body, options);
  } catch (const std::exception& e) {
    logger()->warn("回传结果失败：{}", friendly(e).error);
    board_.publish("online", RESULT_FAILED_DETAIL, mask_room(target.room));
    return;
  }
  if (reply.status != 200) {
    logger()->warn("回传结果被拒绝：HTTP {}", reply.status);
    board_.publish("online", RESULT_FAILED_DETAIL, mask_room(target.room));
  }
}

// A warning is logged only on the step into the error state; later failures in a row go to debug.
// The shown wait is rounded, so 7.4 s shows as 7.
double RelayClient::fail_step(const std::string& reason, const std::string& room_masked) {
  bool was_error = board_.snapshot().state == "error";
  ++failures_;
  double wait = retry_wait(failures_, options_.random_factor());
  board_.publish("error", reason + "（" + std::to_string(std::lround(wait)) + " 秒后重试）", room_masked);
  if (!was_error) {
    logger()->warn("中继连接失败：{}", reason);
  } else {
    logger()->debug("中继连接仍失败（第 {} 次）：{}", failures_, reason);
  }
  return wait;
}

// Returns how many seconds the loop pauses before the next step. 0 means poll again at once, which
// happens after a task and after an aborted poll.
double RelayClient::step() {
  std::string url = configured_url();
  auto before = board_.snapshot();
  if (url.empty()) {
    if (before.state != "off") logger()->info("中继地址已清空，停止轮询");
    board_.publish("off", "未配置中继地址", "");
    // Clearing the address resets the failure count, the remembered address and the
    // invalid-address flag.
    failures_ = 0;
    remembered_public_url_.clear();
    invalid_logged_ = false;
    return NO_URL_SECONDS;
  }
  auto check = validate_relay_url(url, options_.allow_loopback_http);
  if (!check.valid) {
    board_.publish("error", "中继地址格式不对：" + check.reason, "");
    if (!invalid_logged_) logger()->warn("中继地址格式不对：{}", check.reason);
    // Logged once for each unbroken run of invalid addresses; the board is updated every time.
    invalid_logged_ = true;
    return NO_URL_SECONDS;
  }
  invalid_logged_ = false;
  // Already checked by validate_relay_url just above, so the parse result is dereferenced without
  // a test.
  auto target = *parse_relay_url(url, options_.allow_loopback_http);
  auto masked = mask_room(target.room);
  // A new address starts the backoff over.
  if (target.public_url != remembered_public_url_) {
    logger()->info("中继配置：{} 房间 {}", target.host, masked);
    remembered_public_url_ = target.public_url;
    failures_ = 0;
  }
  // While online, the board stays online between polls instead of flickering to connecting.
  if (before.state != "online") board_.publish("connecting", "正在连接中继服务器…", masked);

  PollReply reply;
  try {
    reply = poll(target);
  } catch (const PollRefused& refused) {
    return fail_step(refused.reason, masked);
  } catch (const std::exception& e) {
    // Abandoned on purpose: the next step reads the new address (or the loop ends).
    if (address_changed_or_stopping(url)) return 0;
    return fail_step(friendly(e).error, masked);
  }

  if (failures_ > 0 || before.state != "online") logger()->info("中继已连接（房间 {}）", masked);
  failures_ = 0;
  board_.publish("online", "已连接中继服务器", masked);

  if (!reply.task) return IDLE_SECONDS;
  std::string id = task_id(*reply.task);
  // A task without an id is dropped, because its result could not be matched on the relay.
  if (id.empty()) return IDLE_SECONDS;
  auto result = run_task(*reply.task);
  post_result(target, id, result);
  logger()->debug("中继任务完成：{} ok={}", text_member(*reply.task, "type", ""),
                  result.value("ok", json(false)) == json(true) ? "true" : "false");
  return 0;
}

// Every exception, including BadInput from decode_base64, becomes an error result, so a bad task
// never ends the step.
json RelayClient::run_task(const json& task) {
  std::string type = text_member(task, "type", "");
  try {
    return replay(type, task);
  } catch (...) {
    auto record = friendly(std::current_exception());
    logger()->warn("执行中继任务失败（{}）：{}", type, record.error);
    return record.with_status();
  }
}

json RelayClient::replay(const std::string& type, const json& task) {
  static const std::array<const char*, 6> known = {"mobile_action", "text_action",     "info",
                                                   "photo_detect",  "photo_recognize", "photo_insert"};
  // An unknown type is answered with bad_input, and the local service is never called.
  if (std::find(known.begin(), known.end(), type) == known.end()) {
    return {{"ok", false},
            {"error", "电脑端不认识这种中继任务"},
            {"hint", "更新电脑端和平板 App 到匹配的版本"},
            {"code", "bad_input"}};
  }
  // port_ is set by start before the thread runs.
  std::string base = "http://127.0.0.1:" + std::to_string(port_.load());
  HttpRequestOptions options;
  options.timeouts.read = local_timeout(type);
  // Both the read and the total time are capped, so one slow local request cannot outlast its task
  // type's limit.
  options.timeouts.total = local_timeout(type);
  options.should_abort = [this] { return stopping(); };

  HttpResponse reply;
  if (type == "info") {
    reply = local_http_.get(base + "/api/info", options);
  } else if (type == "text_action") {
    reply = local_http_.post_json(base + "/api/text_action",
                                  {{"action", text_member(task, "action", "recognize")},
                                   {"latex", text_member(task, "latex", "")}},
                                  options);
  } else if (type == "mobile_action") {
    std::vector<MultipartPart> parts = {
        {"action", text_member(task, "action", "recognize"), "", ""},
        {"image", decode_base64(text_member(task, "image_b64", "")), "formula.png", "image/png"}};
    reply = local_http_.post_multipart(base + "/api/mobile_action", parts, options);
  } else if (type == "photo_detect") {
    std::vector<MultipartPart> parts = {
        {"image", decode_base64(text_member(task, "image_b64", "")), "photo.jpg", "image/jpeg"}};
    reply = local_http_.post_multipart(base + "/api/photo/detect", parts, options);
  } else if (type == "photo_recognize") {
    // boxes are forwarded as JSON text; without them an empty list is sent.
    auto boxes = task.contains("boxes") ? task["boxes"].dump() : std::string("[]");
    std::vector<MultipartPart> parts = {
        {"boxes", boxes, "", ""},
        {"image", decode_base64(text_member(task, "image_b64", "")), "photo.jpg", "image/jpeg"}};
    reply = local_http_.post_multipart(base + "/api/photo/recognize", parts, options);
  } else {
    // photo_insert forwards the task's "body" object, or an empty object.
    auto body = task.contains("body") && task["body"].is_object() ? task["body"] : json::object();
    reply = local_http_.post_json(base + "/api/photo/insert", body, options);
  }
  return result_of_local_reply(reply);
}

// Does nothing while an earlier run is still going. A finished run is joined before the new thread
// starts.
void RelayClient::start(int port, std::function<bool()> ready) {
  std::lock_guard hold(run_lock_);
  if (thread_.joinable()) {
    if (finished_ && !finished_->load()) return;
    thread_.join();
  }
  port_ = port;
  stop_requested_ = false;
  std::string url = configured_url();
  if (url.empty()) {
    board_.publish("off", "未配置中继地址", "");
  } else {
    auto target = parse_relay_url(url, options_.allow_loopback_http);
    board_.publish("connecting", "正在启动中继…", target ? mask_room(target->room) : "");
  }
  // A fresh flag for each run lets stop tell whether the thread it waited for is the one still in
  // thread_.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  finished_ = finished;
  // The thread captures this, so the object must outlive it; the destructor joins it.
  thread_ = start_thread("MathwickRelay", [this, finished, ready = std::move(ready)] {
    loop(ready);
    finished->store(true);
  });
}

// Waits for ready at READY_POLL_SECONDS intervals before the first step. An exception escaping
// step is counted as a failure and backed off like one.
void RelayClient::loop(std::function<bool()> ready) {
  if (ready) {
    while (!stopping() && !ready()) pause(READY_POLL_SECONDS);
  }
  while (!stopping()) {
    double wait = 0;
    try {
      wait = step();
    } catch (...) {
      logger()->error("中继线程出现未预期的错误：{}", describe_failure(std::current_exception()));
      ++failures_;
      wait = retry_wait(failures_, options_.random_factor());
      board_.publish("error", "中继出现内部错误（" + std::to_string(std::lround(wait)) + " 秒后重试）", "");
    }
    pause(wait);
  }
  board_.publish("off", "中继已停止", "");
}

// True when no thread was running or it finished and was joined. False when join_timeout expires,
// leaving the thread running. The flag is set under wake_lock_, so a pause between checking its
// predicate and waiting cannot miss the notify.
bool RelayClient::stop(double join_timeout) {
  std::shared_ptr<std::atomic<bool>> finished;
  {
    std::lock_guard hold(run_lock_);
    if (!thread_.joinable()) return true;
    finished = finished_;
    std::lock_guard wake_hold(wake_lock_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  // Waited out without holding a lock: the thread may still be publishing its last status.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(join_timeout);
  while (!finished->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!finished->load()) {
    logger()->debug("中继线程仍在等待服务器响应，进程退出时会自动结束");
    return false;
  }
  std::lock_guard hold(run_lock_);
  // If another start replaced the run in the meantime, finished_ differs, and the new thread is
  // left alone.
  if (thread_.joinable() && finished_ == finished) thread_.join();
  return true;
}

}  // namespace mwk::links
