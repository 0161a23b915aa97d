// Stand-in for llama.cpp's llama-server in tests. Takes the same command line as the real one
// (only --host, --port and -m matter here) and speaks GET /health and
// POST /v1/chat/completions. Behaviour comes from the environment:
//   FAKE_LLAMA_HEALTHY_AFTER_MS  /health answers 503 until then (loading)
//   FAKE_LLAMA_NEVER_HEALTHY=1   /health never answers 200
//   FAKE_LLAMA_EXIT_AFTER_MS     the process exits by itself after that long
//   FAKE_LLAMA_REPLY             the content of every answer
//   FAKE_LLAMA_DELAY_MS          each answer takes that long
//   FAKE_LLAMA_LOG               appends "start <pid>", "request <pid>" and "overlap <pid>" lines
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

long env_ms(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : 0;
}

void log_line(const std::string& what) {
  if (const char* path = std::getenv("FAKE_LLAMA_LOG")) {
    std::ofstream(path, std::ios::app) << what << " " << ::getpid() << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", model;
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host") host = argv[++i];
    else if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "-m") model = argv[++i];
  }
  if (port == 0 || model.empty() || !std::ifstream(model)) return 2;  // like the real server: no model, no start
  log_line("start");

  const auto started = std::chrono::steady_clock::now();
  const long healthy_after = env_ms("FAKE_LLAMA_HEALTHY_AFTER_MS");
  const bool never_healthy = std::getenv("FAKE_LLAMA_NEVER_HEALTHY") != nullptr;
  const long delay = env_ms("FAKE_LLAMA_DELAY_MS");
  const char* reply_env = std::getenv("FAKE_LLAMA_REPLY");
  const std::string reply = reply_env ? reply_env : "$\\mathrm{恒 力} F = m a$";
  if (long exit_after = env_ms("FAKE_LLAMA_EXIT_AFTER_MS"); exit_after > 0) {
    std::thread([exit_after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      std::_Exit(3);
    }).detach();
  }

  std::atomic<int> in_flight{0};
  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    bool ready = !never_healthy && age >= healthy_after;
    res.status = ready ? 200 : 503;
    res.set_content(ready ? R"({"status":"ok"})" : R"({"error":{"message":"Loading model"}})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (++in_flight > 1) log_line("overlap");
    log_line("request");
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    bool well_formed = !body.is_discarded() && body["max_tokens"] == 512 && body["temperature"] == 0 &&
                       body["messages"][0]["content"][1]["text"] == "Formula Recognition:" &&
                       body["messages"][0]["content"][0]["image_url"]["url"].get<std::string>().starts_with(
                           "data:image/png;base64,");
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    --in_flight;
    if (!well_formed) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"bad request"}})", "application/json");
      return;
    }
    nlohmann::json answer = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply}}}}}}};
    res.set_content(answer.dump(), "application/json");
  });
  server.listen(host, port);
  return 0;
}
