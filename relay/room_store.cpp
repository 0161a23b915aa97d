/*
 * Builds the refusals both stores throw, each with a fixed status, code, message and hint, plus
 * the task-id and wall-clock helpers. Each refusal is a fresh Refused value, so callers throw the
 * returned object.
 */
#include "relay/room_store.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace mwk::relay {

Refused wrong_key() {
  return Refused(403, "wrong_key", "这个房间已绑定了另一台电脑", "检查电脑端中继地址里的 #pc= 密钥");
}

Refused too_many_rooms() {
  return Refused(429, "too_many_rooms", "中继的房间已满", "稍后再试，或请中继的管理员调高房间上限");
}

Refused room_queue_full() {
  return Refused(429, "room_full", "这个房间排队的任务太多", "等电脑端处理完前面的任务再发");
}

Refused no_room() {
  return Refused(404, "no_room", "这个房间还没有电脑连上来",
                 "在电脑上的 Mathwick 设置里填好中继地址，等它显示「已连接中继服务器」");
}

Refused no_task() {
  return Refused(404, "no_task", "这个任务已过期或不存在", "电脑端没有及时处理，再发一次");
}

std::string new_task_id() {
  // The system's random source: another tablet in the room must not guess whose result is whose.
  thread_local std::random_device source;
  // Two draws fill the high and low 32 bits of the id.
  unsigned long long value = (static_cast<unsigned long long>(source()) << 32) | source();
  char text[17];
  // %016llx zero-pads, so every id is exactly 16 lowercase hex characters; for example, 0xabc
  // becomes "0000000000000abc".
  std::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

double now_seconds() {
  // Unlike the relay's steady_seconds, this can be compared across processes.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace mwk::relay
