/*
 * Carries object-model work between the service and the WPS add-in and matches the answers back to
 * their callers. `run` puts a numbered batch on the app's `Instance` queue and waits on a `Slot`
 * in `pending_`. A connection pulls the batch through `take_batch`, and the add-in's answer
 * arrives through `deliver`, which fills that slot and wakes `run`. `attach` and `detach` decide
 * which instance identifier is current for each app, and they fail any batches left behind by the
 * one they drop. `instances_`, `pending_`, `next_id_` and the callback maps are shared under
 * `lock_`.
 */
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/host_step.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "service/guard.h"
#include "service/http_service.h"

namespace mwk::wps_bridge {
namespace {

auto logger() { return log::get("mwk.bridge"); }

// A missing parameter reads as an empty string, so `long_poll` turns a missing app or inst into
// the same BadInput as an empty one.
std::string param(const httplib::Request& request, const char* name) {
  return request.has_param(name) ? request.get_param_value(name) : std::string();
}

// Every route handler calls this first, so any non-loopback peer gets a Forbidden before any state
// is read or changed.
void refuse_remote(const httplib::Request& request) {
  if (!service::is_loopback_peer(request.remote_addr)) {
    throw Forbidden("WPS 通道只接受本机连接", "WPS 加载项只能从这台电脑连接", "loopback_only");
  }
}

// The extension is lowercased first, so ".JS" and ".js" get the same type; any other extension is
// served as raw bytes.
std::string content_type_for(const std::filesystem::path& path) {
  auto ext = to_lower(path.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".xml") return "application/xml; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Exchanges come back within a fraction of a millisecond; waiting a few microseconds without
// sleeping saves the thread wake-up on each side of an exchange.
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(150);

// Checks `ready` in a yield loop for up to 150 µs, then checks once more. Callers still do their
// blocking wait under the lock afterwards, so this step only lets a fast answer skip a sleep and
// changes no results.
template <class Ready>
bool spin_until(Ready ready) {
  auto until = std::chrono::steady_clock::now() + SPIN_BEFORE_SLEEP;
  do {
    if (ready()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

// Truncates toward zero for the timeout message, so 15.9 seconds shows as "15".
std::string whole_seconds(double seconds) { return std::to_string(static_cast<long>(std::trunc(seconds))); }

}  // namespace

bool is_own_page_origin(const std::string& origin, int http_port) {
  if (http_port <= 0) return false;
  std::string port = ":" + std::to_string(http_port);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

Bridge::Bridge(std::filesystem::path addin_dir, office::MonotonicClock clock)
    : addin_dir_(std::move(addin_dir)), clock_(std::move(clock)) {}

Bridge::~Bridge() { stop_ws(); }

// An app's record is created the first time the app is named and is never removed, so the
// shared_ptr handed out stays valid for the Bridge's life.
std::shared_ptr<Bridge::Instance> Bridge::record(const std::string& app) {
  std::lock_guard lock(lock_);
  auto& slot = instances_[app];
  if (!slot) {
    slot = std::make_shared<Instance>();
    slot->app = app;
  }
  return slot;
}

std::shared_ptr<Bridge::Instance> Bridge::attach(const std::string& app, const std::string& inst) {
  auto rec = record(app);
  std::deque<nlohmann::json> orphaned;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(lock_);
    if (rec->inst == inst) return rec;
    // The old instance counts as alive while it holds a poll, or while it was touched within
    // CONNECTED_GRACE: last_seen 10.0 and now 13.5 is alive, now 14.5 is not.
    bool alive = rec->waiting.load() > 0 || clock_() - rec->last_seen.load() < CONNECTED_GRACE;
    // An instance already pushed aside cannot take the app back while the current one is alive.
    // Without this, two windows would keep swapping the current instance and void each other's
    // work.
    if (rec->inst && alive && std::find(rec->replaced.begin(), rec->replaced.end(), inst) != rec->replaced.end()) {
      throw NotReady("这个程序里另一个 Mathwick 加载项已接替连接", "关掉多开的 WPS 窗口，或在那个窗口里继续", "superseded");
    }
    // Only the 8 most recent replaced identifiers are kept, the oldest dropped first.
    if (rec->inst) {
      rec->replaced.push_back(*rec->inst);
      if (rec->replaced.size() > 8) rec->replaced.pop_front();
    }
    rec->inst = inst;
    rec->release_list.clear();
    // Queued batches are swapped out and failed only after the lock is released, because `fail`
    // locks the same non-recursive `lock_`.
    orphaned.swap(rec->queue);
    rec->queue_size = 0;
    callbacks = attach_callbacks_[app];
    // Connections of the old instance notice the change on their next look at the queue.
    rec->work_ready.notify_all();
  }
  logger()->info("WPS 加载项（{}）已连接：实例 {}", app, inst);
  for (const auto& batch : orphaned) fail(batch.value("id", std::int64_t{0}), "WPS 加载项已重新加载");
  // The callbacks were copied under the lock; each one runs on its own daemon thread, once per
  // attach.
  for (auto& callback : callbacks) start_daemon_thread("wpsbridge-attach-" + app, callback);
  return rec;
}

// A bye from an instance that is no longer current is ignored, so a stale page cannot unseat its
// successor. A detached identifier is not added to `replaced`.
void Bridge::detach(const std::string& app, const std::string& inst) {
  std::deque<nlohmann::json> orphaned;
  {
    std::lock_guard lock(lock_);
    auto it = instances_.find(app);
    if (it == instances_.end() || it->second->inst != inst) return;
    auto& rec = *it->second;
    rec.inst.reset();
    rec.release_list.clear();
    orphaned.swap(rec.queue);
    rec.queue_size = 0;
    // Its own long poll, still held for a page that is gone, ends now.
    rec.work_ready.notify_all();
  }
  logger()->info("WPS 加载项（{}）已关闭：实例 {}", app, inst);
  for (const auto& batch : orphaned) fail(batch.value("id", std::int64_t{0}), "WPS 加载项已关闭");
}

// `releasing_` is never reset, so from here on `take_batch` returns without waiting.
void Bridge::release_waiters() {
  std::lock_guard lock(lock_);
  releasing_ = true;
  for (auto& [app, rec] : instances_) rec->work_ready.notify_all();
}

bool Bridge::is_current(Instance& record, const std::string& inst) {
  std::lock_guard lock(lock_);
  return record.inst == inst;
}

// Returns nothing on timeout or release. It also returns nothing when `inst` has been replaced,
// even if work is queued, so an old connection never takes the new instance's batch.
std::optional<nlohmann::json> Bridge::take_batch(Instance& record, const std::string& inst, double wait_seconds) {
  spin_until([&] { return record.queue_size.load() > 0; });
  std::unique_lock lock(lock_);
  auto replaced = [&] { return record.inst != inst; };
  record.work_ready.wait_for(lock, std::chrono::duration<double>(wait_seconds),
                            [&] { return !record.queue.empty() || releasing_.load() || replaced(); });
  if (record.queue.empty() || replaced()) return std::nullopt;
  auto batch = std::move(record.queue.front());
  record.queue.pop_front();
  record.queue_size = record.queue.size();
  return batch;
}

// Goes back at the front so it is sent before later batches. It is dropped when `run` has already
// erased its id after a timeout.
void Bridge::put_back(Instance& record, nlohmann::json batch) {
  std::lock_guard lock(lock_);
  if (!pending_.count(batch.value("id", std::int64_t{0}))) return;  // its caller has given up
  record.queue.push_front(std::move(batch));
  record.queue_size = record.queue.size();
  record.work_ready.notify_one();
}

// Writes one failed result so that `run` throws HostCallError carrying `text`; an id that is no
// longer pending is ignored.
void Bridge::fail(std::int64_t id, const std::string& text) {
  std::lock_guard lock(lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->results = nlohmann::json::array({{{"ok", false}, {"err", text}}});
  it->second->ready = true;
  it->second->signal.notify_all();
}

// Ignores replies that are not objects or have no integer id. A missing or non-string inst counts
// as "" and must equal the slot's inst. A non-array `results` becomes empty, which `run` reports
// as a short reply.
void Bridge::deliver(const nlohmann::json& reply) {
  if (!reply.is_object()) return;
  auto id_it = reply.find("id");
  if (id_it == reply.end() || !id_it->is_number_integer()) return;
  std::string inst = reply.contains("inst") && reply["inst"].is_string() ? reply["inst"].get<std::string>() : "";
  std::lock_guard lock(lock_);
  auto it = pending_.find(id_it->get<std::int64_t>());
  if (it == pending_.end() || it->second->inst != inst) return;
  auto results = reply.find("results");
  it->second->results =
      results != reply.end() && results->is_array() ? *results : nlohmann::json::array();
  it->second->ready = true;
  it->second->signal.notify_all();
}

// Handle 0 is the application handle and is never released. Handles of a stale instance are
// dropped; the rest go out in the next batch's `rel`.
void Bridge::release(const std::string& app, const std::string& inst, std::int64_t handle) {
  if (handle == 0) return;
  std::lock_guard lock(lock_);
  auto it = instances_.find(app);
  if (it == instances_.end() || it->second->inst != inst) return;
  it->second->release_list.push_back(handle);
}

// {"$h":5} becomes a proxy for handle 5 bound to this app and inst. {"$m":true} or {"$m":1}
// becomes a MethodMarker. Anything else, including {"$h":"5"}, decodes as a plain value.
HostValue Bridge::decode(const nlohmann::json& value, const std::string& app, const std::string& inst) {
  if (value.is_object()) {
    auto h = value.find("$h");
    if (h != value.end() && h->is_number_integer()) {
      return HostValue::Object(new HostHandle{this, app, inst, h->get<std::int64_t>()});
    }
    auto m = value.find("$m");
    if (m != value.end() && ((m->is_boolean() && m->get<bool>()) || (m->is_number() && m->get<double>() == 1))) {
      return MethodMarker{};
    }
  }
  return HostValue::from_plain(value);
}

std::vector<HostValue> Bridge::run(const std::string& app, const std::string& inst, const nlohmann::json& ops,
                                   double timeout) {
  auto rec = record(app);
  auto slot = std::make_shared<Slot>();
  slot->inst = inst;
  std::int64_t id;
  bool replied;
  {
    std::unique_lock lock(lock_);
    // A handle from an earlier instance fails here, before anything is queued.
    if (rec->inst != inst) throw HostCallError(E_FAIL_HRESULT, "WPS 加载项已重新加载，旧对象作废");
    id = next_id_++;
    pending_[id] = slot;
    // Releases collected since the last batch ride along with this one and are cleared, so each
    // handle is sent once.
    nlohmann::json rel = nlohmann::json::array();
    for (auto handle : rec->release_list) rel.push_back(handle);
    rec->release_list.clear();
    rec->queue.push_back({{"id", id}, {"ops", ops}, {"rel", rel}});
    rec->queue_size = rec->queue.size();
    rec->work_ready.notify_one();
  }
  spin_until([&] { return slot->ready.load(); });
  bool never_taken = false;
  {
    std::unique_lock lock(lock_);
    // A negative timeout is clamped to 0. The predicate reads `results`, which only `deliver` and
    // `fail` set under the same lock.
    replied = slot->signal.wait_for(lock, std::chrono::duration<double>(std::max(timeout, 0.0)),
                                    [&] { return slot->results.has_value(); });
    // The id is erased on every path, so a late reply is dropped by `deliver` and a late
    // `put_back` is discarded.
    pending_.erase(id);
    if (!replied) {
      // Sending it later would run the step after the caller reported a failure: a retry would
      // then insert the formula twice.
      auto queued = std::find_if(rec->queue.begin(), rec->queue.end(),
                                 [&](const nlohmann::json& batch) { return batch.value("id", std::int64_t{0}) == id; });
      // A batch still in the queue was never taken and is removed, so it cannot run after the
      // failure is reported. If it is missing, the add-in already has it.
      never_taken = queued != rec->queue.end();
      if (never_taken) {
        rec->queue.erase(queued);
        rec->queue_size = rec->queue.size();
      }
    }
  }
  if (!replied) {
    // The flag is true exactly when the add-in had already taken the batch.
    HostTimeout failure(E_FAIL_HRESULT, "WPS 在 " + whole_seconds(timeout) + " 秒内没有响应（可能弹出了对话框）", !never_taken);
    failure.set_hint(never_taken ? "这一步没有交给 WPS，以后也不会再执行；关掉 WPS 里的对话框后再试一次"
                                 : "WPS 已经收到这一步，收回不了，它可能稍后才做完：先看看文档里是不是已经有了，再决定要不要重试");
    throw failure;
  }
  std::vector<HostValue> values;
  // The first result without ok==true throws. The operations before it may already have taken
  // effect in the document.
  for (const auto& result : *slot->results) {
    bool ok = result.is_object() && result.value("ok", false) == true;
    if (!ok) {
      std::string err;
      if (result.is_object() && result.contains("err") && result["err"].is_string()) err = result["err"];
      throw HostCallError(E_FAIL_HRESULT, err.empty() ? "WPS 调用失败" : err);
    }
    values.push_back(decode(result.contains("v") ? result["v"] : nlohmann::json(), app, inst));
  }
  // With 3 ops and 2 results this throws; extra results are returned as they are.
  if (values.size() < ops.size()) throw HostCallError(E_FAIL_HRESULT, "WPS 没有执行完这批调用");
  return values;
}

// `run` throws when fewer values than ops come back, so `front()` always has the single value
// here.
HostValue Bridge::one(const std::string& app, const std::string& inst, const nlohmann::json& op, double timeout) {
  auto values = run(app, inst, nlohmann::json::array({op}), timeout);
  return std::move(values.front());
}

// Naming an unknown app creates its record as a side effect.
std::size_t Bridge::queued(const std::string& app) {
  auto rec = record(app);
  std::lock_guard lock(lock_);
  return rec->queue.size();
}

// The instance check needs the lock; the liveness test reads only atomics and is done after the
// lock is released.
bool Bridge::connected(const std::string& app) {
  auto rec = record(app);
  {
    std::lock_guard lock(lock_);
    if (!rec->inst) return false;
  }
  return rec->waiting.load() > 0 || clock_() - rec->last_seen.load() < CONNECTED_GRACE;
}

// Pairs are copied under the lock and `connected` is called afterwards, because `connected` takes
// `lock_` itself.
nlohmann::json Bridge::status() {
  std::vector<std::pair<std::string, std::optional<std::string>>> apps;
  {
    std::lock_guard lock(lock_);
    for (const auto& [app, rec] : instances_) apps.emplace_back(app, rec->inst);
  }
  auto out = nlohmann::json::object();
  for (const auto& [app, inst] : apps) {
    out[app] = {{"connected", connected(app)}, {"inst", inst ? nlohmann::json(*inst) : nlohmann::json(nullptr)}};
  }
  return out;
}

// "powerpoint" gets the presentation messages and code "no_pres"; every other app gets the writer
// ones.
HostValue Bridge::application(const std::string& app) {
  if (!connected(app)) {
    bool pres = app == "powerpoint";
    throw NotReady(std::string("没有连上") + (pres ? "WPS 演示" : "WPS 文字"),
                   std::string("在 WPS 里打开一个") + (pres ? "演示文稿" : "文档") +
                       "；刚装好 Mathwick 的话，把 WPS 完全退出再打开一次",
                   pres ? "no_pres" : "no_word");
  }
  auto rec = record(app);
  std::lock_guard lock(lock_);
  return HostValue::Object(new HostHandle{this, app, *rec->inst, 0});
}

// Applies only to attaches after this call; earlier ones are not replayed.
void Bridge::on_attach(const std::string& app, std::function<void()> callback) {
  std::lock_guard lock(lock_);
  attach_callbacks_[app].push_back(std::move(callback));
}

void Bridge::on_report(const std::string& app, std::function<void(const nlohmann::json&)> listener) {
  std::lock_guard lock(lock_);
  report_listeners_[app].push_back(std::move(listener));
}

// ---- routes

void Bridge::register_routes(service::HttpService& http) {
  http.get("/wpsbridge/addin/...", [this](const auto& q, auto& r) { handle_addin_file(q, r); });
  http.get("/wpsbridge/hello", [this](const auto& q, auto& r) { handle_hello(q, r); });
  http.get("/wpsbridge/next", [this](const auto& q, auto& r) { handle_next(q, r); });
  http.post("/wpsbridge/result", [this](const auto& q, auto& r) { handle_result(q, r); });
  http.get("/wpsbridge/status", [this](const auto& q, auto& r) { handle_status(q, r); });
  http.post("/wpsbridge/event", [this](const auto& q, auto& r) { handle_event(q, r); });
  http.post("/wpsbridge/bye", [this](const auto& q, auto& r) { handle_bye(q, r); });
}

// Strips a leading "wpp/" or "wps/", then normalizes the path. "wps/taskpane.html" serves
// "taskpane.html", while "wpp/../../x" normalizes to "../../x" and gets 404, as do empty, absolute
// and missing paths. no-store makes WPS fetch the files afresh.
void Bridge::handle_addin_file(const httplib::Request& request, httplib::Response& response) {
  refuse_remote(request);
  std::string relative = request.matches.size() > 1 ? std::string(request.matches[1]) : "";
  // wpp/ and wps/ are the programs' own addresses of the same files.
  for (const char* program : {"wpp/", "wps/"}) {
    if (relative.rfind(program, 0) == 0) relative.erase(0, 4);
  }
  std::filesystem::path wanted = std::filesystem::path(relative).lexically_normal();
  bool inside = !relative.empty() && wanted.is_relative() && !wanted.empty() && *wanted.begin() != "..";
  std::error_code ec;
  auto full = addin_dir_ / wanted;
  if (!inside || !std::filesystem::is_regular_file(full, ec)) {
    response.status = 404;
    return;
  }
  std::ifstream in(full, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  response.set_header("Cache-Control", "no-store");
  response.set_content(body.str(), content_type_for(full).c_str());
}

void Bridge::handle_hello(const httplib::Request& request, httplib::Response& response) {
  refuse_remote(request);
  // Reports the WebSocket port, which stays 0 while no server runs.
  service::send_json(response, {{"ws", ws_port_.load()}});
}

// `waiting` is raised around the held poll so `connected` sees the instance as alive while it
// waits. It is lowered and touched on both the normal and the throwing path, so `last_seen` starts
// the grace window when the poll ends.
void Bridge::long_poll(const std::string& raw_app, const std::string& raw_inst, httplib::Response& response) {
  std::string app = to_lower(trim(raw_app));
  std::string inst = trim(raw_inst);
  if (app.empty() || inst.empty()) throw BadInput("缺少 app 或 inst", "", "bad_request");
  auto rec = attach(app, inst);
  ++rec->waiting;
  touch(*rec);
  std::optional<nlohmann::json> batch;
  try {
    batch = take_batch(*rec, inst, poll_hold_.load());
  } catch (...) {
    --rec->waiting;
    touch(*rec);
    throw;
  }
  --rec->waiting;
  touch(*rec);
  if (!batch) {
    response.status = 204;
    return;
  }
  response.status = 200;
  // Invalid UTF-8 in the batch is replaced instead of making `dump` throw.
  response.set_content(batch->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

void Bridge::handle_next(const httplib::Request& request, httplib::Response& response) {
  refuse_remote(request);
  long_poll(param(request, "app"), param(request, "inst"), response);
}

// A body that is not a JSON object delivers nothing. With next=1, the same request goes on to wait
// for the next batch.
void Bridge::handle_result(const httplib::Request& request, httplib::Response& response) {
  refuse_remote(request);
  auto reply = nlohmann::json::parse(request.body, nullptr, false);
  if (!reply.is_object()) reply = nlohmann::json::object();
  deliver(reply);
  if (param(request, "next") == "1") {
    long_poll(param(request, "app"), param(request, "inst"), response);
    return;
  }
  response.status = 204;
}

void Bridge::handle_bye(const httplib::Request& request, httplib::Response& response) {
  refuse_remote(request);
  detach(to_lower(trim(param(request, "app"))), trim(param(request, "inst")));
  response.status = 204;
}

// The answer is 204 even when the report is dropped. A report from the current instance refreshes
// `last_seen`, and listeners are copied and called outside the lock.
void Bridge::handle_event(const httplib::Request& request, httplib::Response& response) {
  refuse_remote(request);
  std::string app = to_lower(trim(param(request, "app")));
  std::string inst = trim(param(request, "inst"));
  response.status = 204;
  auto report = nlohmann::json::parse(request.body, nullptr, false);
  if (!report.is_object()) return;
  std::vector<std::function<void(const nlohmann::json&)>> listeners;
  {
    std::lock_guard lock(lock_);
    auto it = instances_.find(app);
    if (it == instances_.end() || !it->second->inst || *it->second->inst != inst) return;
    it->second->last_seen = clock_();
    listeners = report_listeners_[app];
  }
  for (const auto& listener : listeners) listener(report);
}

void Bridge::handle_status(const httplib::Request& request, httplib::Response& response) {
  refuse_remote(request);
  service::send_json(response, {{"ok", true}, {"apps", status()}});
}

}  // namespace mwk::wps_bridge
