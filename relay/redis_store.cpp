#include "relay/redis_store.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace mwk::relay {
namespace {

using json = nlohmann::json;

constexpr double COMMAND_TIMEOUT_SECONDS = 5;
constexpr std::size_t MAX_IDLE_CONNECTIONS = 64;
const std::string ROOMS_KEY = "mwk:relay:rooms";

std::string key(const std::string& room, const std::string& part) { return "mwk:relay:" + room + ":" + part; }

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::string whole_seconds(double seconds) { return std::to_string(std::max<long long>(1, std::llround(seconds))); }

timeval to_timeval(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

RedisAddress parse_redis_url(const std::string& url) {
  const std::string scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("Redis 地址要以 redis:// 开头");
  std::string rest = url.substr(scheme.size());
  RedisAddress address;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string credentials = rest.substr(0, at);
    auto colon = credentials.find(':');
    address.password = colon == std::string::npos ? credentials : credentials.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    std::string db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      try {
        address.database = std::stoi(db);
      } catch (const std::exception&) {
        throw std::invalid_argument("Redis 数据库编号不对：" + db);
      }
    }
  }
  if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(']') == std::string::npos) {
    try {
      address.port = std::stoi(rest.substr(colon + 1));
    } catch (const std::exception&) {
      throw std::invalid_argument("Redis 端口不对：" + rest.substr(colon + 1));
    }
    rest = rest.substr(0, colon);
  }
  if (!rest.empty()) address.host = rest;
  if (address.port <= 0 || address.port > 65535) throw std::invalid_argument("Redis 端口不对");
  return address;
}

// A pooled connection for the length of one store operation; a connection that failed is closed
// instead of going back to the pool.
class RedisRoomStore::Lease {
 public:
  explicit Lease(RedisRoomStore& store) : store_(store), context_(store.acquire()) {}
  ~Lease() {
    if (context_ && context_->err == 0) store_.release(std::move(context_));
  }
  redisContext* get() { return context_.get(); }

 private:
  RedisRoomStore& store_;
  Context context_;
};

RedisRoomStore::RedisRoomStore(RedisAddress address, RelayLimits limits)
    : address_(std::move(address)), limits_(limits) {
  release(connect());
}

RedisRoomStore::~RedisRoomStore() = default;

RedisRoomStore::Context RedisRoomStore::connect() {
  Context context(redisConnectWithTimeout(address_.host.c_str(), address_.port, to_timeval(COMMAND_TIMEOUT_SECONDS)));
  if (!context || context->err) {
    throw std::runtime_error("连不上 Redis（" + address_.host + ":" + std::to_string(address_.port) +
                             "）：" + (context ? context->errstr : "内存不足"));
  }
  redisSetTimeout(context.get(), to_timeval(COMMAND_TIMEOUT_SECONDS));
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    Reply reply(static_cast<redisReply*>(
        redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      throw std::runtime_error(std::string("Redis 拒绝了连接设置：") + (reply ? reply->str : context->errstr));
    }
  };
  if (!address_.password.empty()) run({"AUTH", address_.password});
  if (address_.database != 0) run({"SELECT", std::to_string(address_.database)});
  return context;
}

RedisRoomStore::Context RedisRoomStore::acquire() {
  {
    std::lock_guard hold(pool_lock_);
    if (!idle_.empty()) {
      auto context = std::move(idle_.back());
      idle_.pop_back();
      return context;
    }
  }
  return connect();
}

void RedisRoomStore::release(Context context) {
  std::lock_guard hold(pool_lock_);
  if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back(std::move(context));
}

RedisRoomStore::Reply RedisRoomStore::command(Lease& lease, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(lease.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) throw std::runtime_error(std::string("Redis 连接出错：") + lease.get()->errstr);
  if (reply->type == REDIS_REPLY_ERROR) throw std::runtime_error(std::string("Redis 报错：") + reply->str);
  return reply;
}

void RedisRoomStore::bind_or_check(Lease& lease, const std::string& room, const std::string& pc_key) {
  const std::string pc = key(room, "pc");
  const std::string lifetime = whole_seconds(limits_.room_seconds);
  double now = now_seconds();
  auto bound = command(lease, {"SET", pc, pc_key, "NX", "EX", lifetime});
  if (bound->type == REDIS_REPLY_STATUS) {
    // A new room: forget rooms idle past their lifetime, then count.
    command(lease, {"ZREMRANGEBYSCORE", ROOMS_KEY, "-inf", seconds_text(now - limits_.room_seconds)});
    auto count = command(lease, {"ZCARD", ROOMS_KEY});
    if (static_cast<std::size_t>(count->integer) >= limits_.max_rooms) {
      command(lease, {"DEL", pc});
      throw too_many_rooms();
    }
  } else {
    auto stored = command(lease, {"GET", pc});
    if (stored->type != REDIS_REPLY_STRING || !same_key(std::string(stored->str, stored->len), pc_key)) {
      throw wrong_key();
    }
    command(lease, {"EXPIRE", pc, lifetime});
  }
  command(lease, {"ZADD", ROOMS_KEY, seconds_text(now), room});
}

bool RedisRoomStore::mark_seen(Lease& lease, const std::string& room) {
  double now = now_seconds();
  auto previous = command(lease, {"SET", key(room, "seen"), seconds_text(now), "EX",
                                  whole_seconds(limits_.pc_online_seconds), "GET"});
  if (previous->type != REDIS_REPLY_STRING) return true;
  try {
    return now - std::stod(std::string(previous->str, previous->len)) > limits_.returning_gap_seconds;
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<json> RedisRoomStore::take_task(const std::string& room, const std::string& pc_key, double wait_seconds) {
  Lease lease(*this);
  bind_or_check(lease, room, pc_key);
  bool returning = mark_seen(lease, room);
  double deadline = now_seconds() + (returning ? 0 : wait_seconds);
  std::optional<json> task;
  while (!task) {
    double remaining = deadline - now_seconds();
    Reply popped;
    if (remaining < 0.01) {
      popped = command(lease, {"LPOP", key(room, "q")});
    } else {
      // The socket must outwait the pop.
      redisSetTimeout(lease.get(), to_timeval(remaining + COMMAND_TIMEOUT_SECONDS));
      popped = command(lease, {"BLPOP", key(room, "q"), seconds_text(remaining)});
      redisSetTimeout(lease.get(), to_timeval(COMMAND_TIMEOUT_SECONDS));
    }
    const redisReply* item = nullptr;
    if (popped->type == REDIS_REPLY_STRING) item = popped.get();
    if (popped->type == REDIS_REPLY_ARRAY && popped->elements == 2) item = popped->element[1];
    if (!item) break;
    auto envelope = json::parse(std::string(item->str, item->len), nullptr, false);
    if (!envelope.is_object()) continue;
    std::string id = envelope.value("id", "");
    if (envelope.value("expires", 0.0) <= now_seconds()) {
      command(lease, {"DEL", key(room, "t:" + id)});
      continue;
    }
    command(lease, {"SET", key(room, "t:" + id), "taken", "XX", "KEEPTTL"});
    task = envelope["task"];
    (*task)["id"] = id;
  }
  mark_seen(lease, room);
  return task;
}

void RedisRoomStore::put_result(const std::string& room, const std::string& pc_key, const std::string& id,
                                const json& result) {
  Lease lease(*this);
  auto stored = command(lease, {"GET", key(room, "pc")});
  if (stored->type != REDIS_REPLY_STRING) throw no_task();
  if (!same_key(std::string(stored->str, stored->len), pc_key)) throw wrong_key();
  auto stage = command(lease, {"GET", key(room, "t:" + id)});
  if (stage->type != REDIS_REPLY_STRING || std::string(stage->str, stage->len) != "taken") throw no_task();
  const std::string lifetime = whole_seconds(limits_.result_seconds);
  command(lease, {"SET", key(room, "t:" + id), "done", "EX", lifetime});
  command(lease, {"RPUSH", key(room, "res:" + id), result.dump()});
  command(lease, {"EXPIRE", key(room, "res:" + id), lifetime});
}

std::string RedisRoomStore::add_task(const std::string& room, const json& task) {
  Lease lease(*this);
  auto exists = command(lease, {"EXISTS", key(room, "pc")});
  if (exists->integer == 0) throw no_room();
  std::string id = new_task_id();
  double expires = now_seconds() + limits_.task_seconds;
  std::string envelope = json{{"id", id}, {"expires", expires}, {"task", task}}.dump();
  command(lease, {"SET", key(room, "t:" + id), "wait:" + seconds_text(expires), "EX",
                  whole_seconds(limits_.task_seconds + limits_.result_seconds)});
  auto length = command(lease, {"RPUSH", key(room, "q"), envelope});
  if (static_cast<std::size_t>(length->integer) > limits_.max_tasks_per_room) {
    command(lease, {"LREM", key(room, "q"), "1", envelope});
    command(lease, {"DEL", key(room, "t:" + id)});
    throw room_queue_full();
  }
  command(lease, {"EXPIRE", key(room, "q"), whole_seconds(limits_.task_seconds + 60)});
  return id;
}

TabletResult RedisRoomStore::wait_result(const std::string& room, const std::string& id, double wait_seconds) {
  Lease lease(*this);
  auto exists = command(lease, {"EXISTS", key(room, "pc")});
  if (exists->integer == 0) throw no_room();
  auto stage = command(lease, {"GET", key(room, "t:" + id)});
  if (stage->type != REDIS_REPLY_STRING) throw no_task();
  std::string stage_text(stage->str, stage->len);
  if (stage_text.rfind("wait:", 0) == 0 && std::stod(stage_text.substr(5)) <= now_seconds()) throw no_task();

  redisSetTimeout(lease.get(), to_timeval(wait_seconds + COMMAND_TIMEOUT_SECONDS));
  auto popped = wait_seconds < 0.01 ? command(lease, {"LPOP", key(room, "res:" + id)})
                                    : command(lease, {"BLPOP", key(room, "res:" + id), seconds_text(wait_seconds)});
  redisSetTimeout(lease.get(), to_timeval(COMMAND_TIMEOUT_SECONDS));
  const redisReply* item = nullptr;
  if (popped->type == REDIS_REPLY_STRING) item = popped.get();
  if (popped->type == REDIS_REPLY_ARRAY && popped->elements == 2) item = popped->element[1];
  if (item) {
    command(lease, {"DEL", key(room, "t:" + id)});
    auto result = json::parse(std::string(item->str, item->len), nullptr, false);
    return {result.is_discarded() ? json::object() : result, true};
  }
  auto seen = command(lease, {"EXISTS", key(room, "seen")});
  return {std::nullopt, seen->integer > 0};
}

bool RedisRoomStore::pc_online(const std::string& room) {
  Lease lease(*this);
  return command(lease, {"EXISTS", key(room, "seen")})->integer > 0;
}

}  // namespace mwk::relay
