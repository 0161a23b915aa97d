// mathwick-relay: the meeting place of a tablet and a computer on different networks. The
// computer long-polls its room for the tablet's tasks and posts the results back; the tablet
// opens the web app at /r/<room> and sends its calls as tasks. Plain HTTP: put a TLS-terminating
// reverse proxy in front (see the README).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/memory_store.h"
#include "relay/redis_store.h"
#include "relay/relay_server.h"

namespace fs = std::filesystem;
using mwk::relay::RelayLimits;

namespace {

void print_help(const RelayLimits& d) {
  std::printf(
      "用法：mathwick-relay [选项]\n"
      "\n"
      "  --listen HOST          监听的地址（默认 127.0.0.1：放在反向代理后面）\n"
      "  --port N               端口（默认 8090；0 表示随便挑一个空闲端口）\n"
      "  --redis URL            房间放在 Redis（redis://[:密码@]主机[:端口][/库号]），多个中继进程可共用；\n"
      "                         不给时房间只在本进程内存里\n"
      "  --web DIR              平板网页所在的文件夹（含 templates/ 和 static/；默认在程序旁边或源码里找）\n"
      "  --trust-forwarded      用 X-Forwarded-For 的最后一项当客户地址（只在反向代理会写这个头时打开）\n"
      "\n"
      "限额（括号里是默认值）：\n"
      "  --max-body-mb N        一个任务或结果最大 N MiB（%zu），超出回 413\n"
      "  --max-tasks N          每个房间最多排队 N 个任务（%zu），超出回 429\n"
      "  --max-rooms N          最多 N 个房间（%zu），新房间超出回 429\n"
      "  --rate N               每个客户地址每秒 N 个请求（%g），\n"
      "  --burst N              瞬间最多 N 个（%g），超出回 429\n"
      "  --task-seconds N       任务 N 秒内没被电脑取走就丢弃（%g）\n"
      "  --result-seconds N     结果 N 秒内没被平板取走就丢弃（%g）\n"
      "  --room-days N          房间闲置 N 天后连同绑定的电脑端密钥一起忘掉（%g）\n"
      "  --max-connections N    同时处理的连接数（%zu），再多的排队等\n"
      "  电脑端一次轮询最长挂起 %g 秒，平板取结果一次最长挂起 %g 秒。\n"
      "\n"
      "  --help                 显示这段说明\n",
      d.max_body_bytes / (1024 * 1024), d.max_tasks_per_room, d.max_rooms, d.requests_per_second, d.request_burst,
      d.task_seconds, d.result_seconds, d.room_seconds / 86400, d.max_connections, d.poll_wait_seconds,
      d.result_wait_seconds);
}

fs::path default_web_dir() {
  std::error_code ec;
  auto exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (const fs::path& candidate : {exe_dir, exe_dir.parent_path(), fs::path("/usr/share/mathwick"),
                                    fs::path(MWK_SOURCE_ROOT)}) {
    if (fs::is_regular_file(candidate / "templates" / "tablet.html", ec)) return candidate;
  }
  return exe_dir;
}

double number(const std::string& option, const std::string& text, double min) {
  try {
    std::size_t used = 0;
    double value = std::stod(text, &used);
    if (used == text.size() && value >= min) return value;
  } catch (const std::exception&) {
  }
  std::fprintf(stderr, "mathwick-relay: %s 的值不对：%s\n", option.c_str(), text.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  RelayLimits limits;
  std::string host = "127.0.0.1", redis_url;
  int port = 8090;
  mwk::relay::RelayServerOptions options;
  options.web_dir = default_web_dir();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "mathwick-relay: %s 后面要跟一个值\n", arg.c_str());
        std::exit(2);
      }
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      print_help(limits);
      return 0;
    } else if (arg == "--listen") {
      host = value();
    } else if (arg == "--port") {
      port = static_cast<int>(number(arg, value(), 0));
    } else if (arg == "--redis") {
      redis_url = value();
    } else if (arg == "--web") {
      options.web_dir = value();
    } else if (arg == "--trust-forwarded") {
      options.trust_forwarded = true;
    } else if (arg == "--max-body-mb") {
      limits.max_body_bytes = static_cast<std::size_t>(number(arg, value(), 0.001) * 1024 * 1024);
    } else if (arg == "--max-tasks") {
      limits.max_tasks_per_room = static_cast<std::size_t>(number(arg, value(), 1));
    } else if (arg == "--max-rooms") {
      limits.max_rooms = static_cast<std::size_t>(number(arg, value(), 1));
    } else if (arg == "--rate") {
      limits.requests_per_second = number(arg, value(), 0.01);
    } else if (arg == "--burst") {
      limits.request_burst = number(arg, value(), 1);
    } else if (arg == "--task-seconds") {
      limits.task_seconds = number(arg, value(), 1);
    } else if (arg == "--result-seconds") {
      limits.result_seconds = number(arg, value(), 1);
    } else if (arg == "--room-days") {
      limits.room_seconds = number(arg, value(), 0.0001) * 86400;
    } else if (arg == "--max-connections") {
      limits.max_connections = static_cast<std::size_t>(number(arg, value(), 8));
    } else {
      std::fprintf(stderr, "mathwick-relay: 不认识的参数 %s（--help 看用法）\n", arg.c_str());
      return 2;
    }
  }
  if (port > 65535) {
    std::fprintf(stderr, "mathwick-relay: 端口不对：%d\n", port);
    return 2;
  }
  options.limits = limits;

  // Signals are taken by a thread of their own, which stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    std::unique_ptr<mwk::relay::RoomStore> store;
    if (redis_url.empty()) {
      store = std::make_unique<mwk::relay::MemoryRoomStore>(limits);
    } else {
      store = std::make_unique<mwk::relay::RedisRoomStore>(mwk::relay::parse_redis_url(redis_url), limits);
    }
    mwk::relay::RelayServer server(*store, options);
    int bound = server.bind(host, port);
    std::thread([&server, stop_signals] {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      server.stop();
    }).detach();
    std::printf("mathwick-relay 已就绪：http://%s:%d（房间存储：%s）\n", host.c_str(), bound, store->name());
    std::fflush(stdout);
    server.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mathwick-relay 启动失败：%s\n", e.what());
    return 1;
  }
}
