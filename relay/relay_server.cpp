/*
 * Serves the relay's HTTP routes with cpp-httplib, each answering in JSON through send or refuse.
 * A request first passes a per-address token bucket in the pre-routing handler. It then reaches a
 * route wrapped in guarded, which checks the room, key and body and calls into the RoomStore.
 * Replies the library builds itself are reshaped to the same JSON by the error handler.
 * Connections run on BoundedThreads, capped at max_connections. The constructor wires everything
 * and registers the routes, and bind must come before run, which serves until stop.
 */
#include "relay/relay_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace mwk::relay {
namespace {

using json = nlohmann::json;

// The only task types the tablet route accepts; any other "type" is refused with bad_task before
// the store sees it.
const std::array<const char*, 6> TASK_TYPES = {"mobile_action", "text_action",     "info",
                                               "photo_detect",  "photo_recognize", "photo_insert"};

// Monotonic seconds for the rate limiter, so a wall-clock change neither refills nor drains
// buckets.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Length must lie in [min, max] inclusive and every byte must be an ASCII letter, digit, '-' or
// '_'. For example, "classroom1" passes for rooms, "short" fails the minimum of 8, and "../../etc"
// fails on '.' and '/'.
bool allowed_text(const std::string& text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// no-store keeps proxies and browsers from caching task and result replies.
void send(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

// The hint is always present in the reply, as an empty string when none is given, so failures
// share one shape.
void refuse(httplib::Response& response, int status, const std::string& code, const std::string& error,
            const std::string& hint = "") {
  send(response, status, {{"ok", false}, {"error", error}, {"hint", hint}, {"code", code}});
}

json parse_body(const httplib::Request& request) {
  // With exceptions off, malformed text yields a discarded value that is not an object, so bad
  // text and valid non-object JSON (an array, a number) both end as 400 bad_input.
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) throw Refused(400, "bad_input", "请求内容不是 JSON 对象", "更新平板 App 和电脑端到匹配的版本");
  return body;
}

std::string room_param(const httplib::Request& request) {
  // A missing room parameter comes back as an empty string, which fails valid_room and becomes 400
  // bad_room.
  std::string room = request.get_param_value("room");
  if (!valid_room(room)) throw Refused(400, "bad_room", "房间码只能是 8～80 位字母、数字、-、_", "重新扫电脑上的中继二维码");
  return room;
}

// Runs a handler and turns its failures into replies: refusals as they are, anything else (Redis
// gone, say) as 503 without the details.
template <typename Handler>
httplib::Server::Handler guarded(Handler handler) {
  // Refused derives from std::runtime_error, so it must be caught before std::exception or every
  // refusal would turn into a 503.
  return [handler](const httplib::Request& request, httplib::Response& response) {
    try {
      handler(request, response);
    } catch (const Refused& refused) {
      refuse(response, refused.status(), refused.code(), refused.what(), refused.hint());
    } catch (const std::exception& e) {
      // The exception text goes only to stderr, never to the client.
      std::fprintf(stderr, "mathwick-relay: %s %s: %s\n", request.method.c_str(), request.path.c_str(), e.what());
      refuse(response, 503, "relay_error", "中继暂时出了问题", "稍后再试");
    }
  };
}

// Every connection gets its own thread, since long polls hold one for up to half a minute; past
// the limit, new connections wait for a free thread instead of growing without bound.
class BoundedThreads final : public httplib::TaskQueue {
 public:
  // State is held by shared_ptr so that detached workers keep it alive even after this queue
  // object is gone.
  explicit BoundedThreads(std::size_t max_threads) : state_(std::make_shared<State>()) { state_->max = max_threads; }
  // Under the lock the job is queued first; then an idle worker is woken, or a new one is started
  // if fewer than max exist. Otherwise the job waits in the queue until a busy worker finishes.
  // With max 2 and two long polls running, a third connection waits.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard hold(state_->lock);
    state_->queue.push_back(std::move(fn));
    if (state_->idle > 0) {
      state_->wake.notify_one();
    } else if (state_->threads < state_->max) {
      ++state_->threads;
      std::thread([state = state_] { work(state); }).detach();
    }
  }
  // Sets stopping, wakes idle workers and waits at most 5 seconds for the worker count to reach
  // zero; workers still inside a job keep running detached.
  void shutdown() override {
    std::unique_lock hold(state_->lock);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->done.wait_for(hold, std::chrono::seconds(5), [&] { return state_->threads == 0; });
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake, done;
    std::deque<std::function<void()>> queue;
    // max is the cap, threads counts live workers, and idle counts those blocked in wake.
    std::size_t max = 0, threads = 0, idle = 0;
    bool stopping = false;
  };
  // The lock is dropped while a job runs, so a half-minute long poll does not block enqueue or the
  // other workers.
  static void work(std::shared_ptr<State> state) {
    std::unique_lock hold(state->lock);
    while (true) {
      if (!state->queue.empty()) {
        auto fn = std::move(state->queue.front());
        state->queue.pop_front();
        hold.unlock();
        fn();
        hold.lock();
        continue;
      }
      // stopping is checked only once the queue is empty, so connections already queued are still
      // served before a worker exits.
      if (state->stopping) break;
      // An idle thread lingers a little for the next connection, then ends.
      ++state->idle;
      // With a predicate, wait_for returns false only when 10 seconds pass with no work and no
      // stop, which ends the worker.
      bool woke = state->wake.wait_for(hold, std::chrono::seconds(10),
                                       [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woke) break;
    }
    // Decrementing and notifying done lets shutdown's wait see the count reach zero.
    --state->threads;
    state->done.notify_all();
  }
  std::shared_ptr<State> state_;
};

// Reads the whole file as raw bytes; the constructor calls this only after checking that the
// template is a regular file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The service's tablet page, with its absolute /static/ links made relative, so that the page
// works under whatever prefix the reverse proxy gives the relay.
std::string relay_tablet_page(const std::filesystem::path& web_dir) {
  std::string page = read_text(web_dir / "templates" / "tablet.html");
  // Both quote styles are rewritten, and the quote is kept so the attribute stays well formed.
  for (const std::string from : {"\"/static/", "'/static/"}) {
    std::string to = std::string(1, from[0]) + "../static/";
    // The search resumes after the inserted text so the new "../static/" is never matched again.
    // For example, "/static/tablet.js" becomes "../static/tablet.js", which from /prefix/r/room
    // resolves to /prefix/static/tablet.js.
    for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) {
      page.replace(at, from.size(), to);
    }
  }
  return page;
}

}  // namespace

// Rooms are 8 to 80 characters and computer keys 16 to 128, from the same alphabet.
bool valid_room(const std::string& room) { return allowed_text(room, 8, 80); }
bool valid_pc_key(const std::string& key) { return allowed_text(key, 16, 128); }

// Tokens refill at per_second since the last update, capped at burst, and each allowed request
// costs one. With rate 5 and burst 10, a new address gets 10 quick requests, then about 5 a
// second.
bool RateLimiter::allow(const std::string& address, double now) {
  std::lock_guard hold(lock_);
  // Pruning runs only while the map holds over 100000 addresses and scans every entry under the
  // lock.
  if (buckets_.size() > 100000) {
    // Forget addresses whose bucket has filled up again: they are where a new one would start.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      bool full = it->second.tokens + (now - it->second.updated) * per_second_ >= burst_;
      it = full ? buckets_.erase(it) : std::next(it);
    }
  }
  // A new address starts with a full bucket; try_emplace leaves an existing bucket untouched.
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst_, now});
  auto& bucket = it->second;
  // For example, 0.4 tokens plus 0.2 s at 5 per second gives 1.4: the request is allowed and 0.4
  // remains.
  bucket.tokens = std::min(burst_, bucket.tokens + (now - bucket.updated) * per_second_);
  bucket.updated = now;
  // A refused request costs nothing, so a caller that waits earns tokens back.
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

RelayServer::RelayServer(RoomStore& store, RelayServerOptions options)
    : store_(store),
      options_(std::move(options)),
      limiter_(options_.limits.requests_per_second, options_.limits.request_burst) {
  // Without the template, tablet_page_ stays empty and /r/<room> answers 404 no_page.
  if (std::filesystem::is_regular_file(options_.web_dir / "templates" / "tablet.html")) {
    tablet_page_ = relay_tablet_page(options_.web_dir);
  }
  server_.new_task_queue = [max = options_.limits.max_connections] { return new BoundedThreads(max); };
  // Bodies over this size are refused by the library, and the error handler turns that into 413
  // too_large.
  server_.set_payload_max_length(options_.limits.max_body_bytes);
  server_.set_keep_alive_timeout(5);
  server_.set_keep_alive_max_count(10000);
  server_.set_read_timeout(30);
  server_.set_write_timeout(30);
  server_.set_tcp_nodelay(true);
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // /static is mounted only when the folder exists.
  if (std::filesystem::is_directory(options_.web_dir / "static")) {
    server_.set_mount_point("/static", (options_.web_dir / "static").string());
  }
  // This runs before every route, /healthz and /static included. Unhandled lets routing continue,
  // while Handled sends the 429 as built.
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (limiter_.allow(client_address(request), steady_seconds())) return httplib::Server::HandlerResponse::Unhandled;
    response.set_header("Retry-After", "1");
    refuse(response, 429, "rate_limited", "请求太频繁", "稍等一会儿再试");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Replies the library makes by itself (413 for a body over the limit, 404, 400) get the JSON shape.
  server_.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // A reply that already carries a body, such as one built by refuse, is left as it is.
    if (!response.body.empty()) return;
    int status = response.status;
    if (status == 413) {
      refuse(response, 413, "too_large", "发送的内容太大", "图片拍小一点或裁剪后再发");
    } else if (status == 404) {
      refuse(response, 404, "not_found", "没有这个地址", "");
    } else {
      refuse(response, status, "bad_request", "请求格式不对", "");
    }
  });
  register_routes();
}

std::string RelayServer::client_address(const httplib::Request& request) const {
  if (options_.trust_forwarded) {
    auto forwarded = request.get_header_value("X-Forwarded-For");
    if (!forwarded.empty()) {
      auto comma = forwarded.rfind(',');
      auto last = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
      last.erase(0, last.find_first_not_of(' '));
      if (!last.empty()) return last;
    }
  }
  return request.remote_addr;
}

void RelayServer::register_routes() {
  // This references options_.limits, which lives as long as the RelayServer that owns the routes.
  const auto& limits = options_.limits;

  // The key comes only from the header, and a malformed key is refused as wrong_key before the
  // store is touched. take_task may hold this worker for up to poll_wait_seconds, and "task" is
  // present only when one arrived.
  server_.Get("/api/pc/poll", guarded([this, &limits](const httplib::Request& request, httplib::Response& response) {
    auto room = room_param(request);
    auto pc_key = request.get_header_value(PC_KEY_HEADER);
    if (!valid_pc_key(pc_key)) throw wrong_key();
    auto task = store_.take_task(room, pc_key, limits.poll_wait_seconds);
    json reply = {{"ok", true}};
    if (task) reply["task"] = *task;
    send(response, 200, reply);
  }));

  server_.Post("/api/pc/result", guarded([this](const httplib::Request& request, httplib::Response& response) {
    auto body = parse_body(request);
    // A missing or non-string room becomes "" and so 400 bad_room; the room comes from the body
    // here, not the query.
    auto room = body.value("room", json()).is_string() ? body["room"].get<std::string>() : "";
    if (!valid_room(room)) throw Refused(400, "bad_room", "房间码只能是 8～80 位字母、数字、-、_");
    auto pc_key = request.get_header_value(PC_KEY_HEADER);
    // The header key wins, and the body's pc_key is used only when the header is absent.
    if (pc_key.empty() && body.value("pc_key", json()).is_string()) pc_key = body["pc_key"].get<std::string>();
    if (!valid_pc_key(pc_key)) throw wrong_key();
    auto id = body.value("id", json());
    // An id that is not a non-empty string is reported as no_task (404); a non-object result, such
    // as an array, is 400 bad_input.
    if (!id.is_string() || id.get<std::string>().empty()) throw no_task();
    auto result = body.value("result", json());
    if (!result.is_object()) throw Refused(400, "bad_input", "结果必须是 JSON 对象");
    store_.put_result(room, pc_key, id.get<std::string>(), result);
    send(response, 200, {{"ok", true}});
  }));

  server_.Post("/api/tablet/task", guarded([this](const httplib::Request& request, httplib::Response& response) {
    auto room = room_param(request);
    auto task = parse_body(request);
    auto type = task.value("type", json());
    if (!type.is_string() ||
        std::find(TASK_TYPES.begin(), TASK_TYPES.end(), type.get<std::string>()) == TASK_TYPES.end()) {
      throw Refused(400, "bad_task", "不认识的任务类型", "更新平板 App 和电脑端到匹配的版本");
    }
    task.erase("id");  // the relay names tasks
    auto id = store_.add_task(room, task);
    // pc_online is read after the task is queued, telling the tablet whether a computer is likely
    // to take it.
    send(response, 200, {{"ok", true}, {"id", id}, {"pc_online", store_.pc_online(room)}});
  }));

  server_.Get("/api/tablet/result", guarded([this, &limits](const httplib::Request& request, httplib::Response& response) {
    auto room = room_param(request);
    auto id = request.get_param_value("id");
    // Ids are bounded before reaching the store; those from new_task_id are 16 characters.
    if (id.empty() || id.size() > 64) throw no_task();
    double wait = limits.result_wait_seconds;
    if (request.has_param("wait")) {
      try {
        // The wait is clamped to [0, result_wait_seconds]: with 25, wait=100 becomes 25 and
        // wait=-3 becomes 0. wait=soon makes stod throw, giving 400 bad_input.
        wait = std::clamp(std::stod(request.get_param_value("wait")), 0.0, limits.result_wait_seconds);
      } catch (const std::exception&) {
        throw Refused(400, "bad_input", "wait 参数要是秒数");
      }
    }
    // A result is handed out once, so asking again for the same id gets 404 no_task.
    auto outcome = store_.wait_result(room, id, wait);
    if (outcome.result) {
      send(response, 200, {{"ok", true}, {"done", true}, {"result", *outcome.result}});
    } else {
      send(response, 200, {{"ok", true}, {"done", false}, {"pc_online", outcome.pc_online}});
    }
  }));

  server_.Get("/api/tablet/room", guarded([this](const httplib::Request& request, httplib::Response& response) {
    auto room = room_param(request);
    send(response, 200, {{"ok", true}, {"pc_online", store_.pc_online(room)}});
  }));

  // Not wrapped in guarded, but still rate-limited by the pre-routing handler.
  server_.Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    send(response, 200, {{"ok", true}, {"store", store_.name()}});
  });

  // The pattern repeats valid_room's alphabet and length; group 2 captures an optional trailing
  // slash. "/r/short" does not match, so it gets the library's 404, reshaped to not_found.
  server_.Get(R"(/r/([A-Za-z0-9_-]{8,80})(/?))", [this](const httplib::Request& request, httplib::Response& response) {
    if (!request.matches[2].str().empty()) {
      // The page's links are relative to /r/<room>, so it must be opened without the slash.
      response.status = 301;
      // From /r/classroom6/, "../classroom6" resolves to /r/classroom6 and keeps any proxy prefix.
      response.set_header("Location", "../" + request.matches[1].str());
      return;
    }
    if (tablet_page_.empty()) {
      refuse(response, 404, "no_page", "这个中继没有平板网页", "启动中继时用 --web 指定网页文件夹");
      return;
    }
    response.set_header("Cache-Control", "no-cache");
    // The room is in the address: it goes to no other site.
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(tablet_page_, "text/html; charset=utf-8");
  });
}

int RelayServer::bind(const std::string& host, int port) {
  // bind_to_any_port returns the chosen port, while bind_to_port's success maps to the requested
  // port and failure to -1.
  int bound = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("监听不了 " + host + ":" + std::to_string(port));
  // Hundreds of classrooms reconnect at once after a restart; a backlog of 5 would drop them.
  ::listen(server_.listening_socket(), 1024);
  return bound;
}

// Blocks the calling thread until stop; bind must have succeeded first.
void RelayServer::run() { server_.listen_after_bind(); }

}  // namespace mwk::relay
