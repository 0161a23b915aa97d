// The add-in channel's WebSocket server (Boost.Beast, synchronous, one thread per connection).
// Kept in one translation unit: Beast is the slowest code of the program to compile.
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <set>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "wps_bridge/bridge_channel.h"

namespace mwk::wps_bridge {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
auto logger() { return log::get("mwk.bridge"); }

// Waits until the socket has something to read (or was closed); false when the time ran out.
bool readable_within(int fd, int milliseconds) {
  // Asks for POLLRDHUP as well as POLLIN, so a peer that has half-closed counts as ready. A poll
  // error returns a negative value, which reads as a timeout.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}
}  // namespace

// Listens on loopback, runs one detached thread for accepting and one per connection, and counts
// live threads in threads_. connections_ holds each connection's descriptor so stop() can break
// blocking reads. Every thread holds a shared_ptr to the server, so the server outlives Bridge
// dropping it until the last thread ends.
class WebSocketServer : public std::enable_shared_from_this<WebSocketServer> {
 public:
  WebSocketServer(Bridge& bridge, int http_port) : bridge_(bridge), http_port_(http_port) {}

  int listen() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, which listen() then returns. Asio throws on
    // failure, and start_ws catches that.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(64);
    return acceptor_.local_endpoint().port();
  }

  void run_accept_loop() {
    auto self = shared_from_this();
    // Counted before the thread starts, so a stop() that comes right away still waits for the
    // accept thread.
    ++threads_;
    start_daemon_thread("wpsbridge-ws", [self] {
      for (;;) {
        tcp::socket socket(self->io_);
        beast::error_code ec;
        self->acceptor_.accept(socket, ec);
        // stop() cancels and closes the acceptor, so accept returns an error and the loop ends
        // here. Without stopping_ set, any other accept error just retries.
        if (self->stopping_.load()) break;
        if (ec) continue;
        // serve() starts the connection thread and returns at once, so accepting goes on.
        self->serve(std::move(socket));
      }
      self->thread_ended();
    });
  }

  void stop() {
    stopping_ = true;
    beast::error_code ec;
    // Wakes the accept loop, then every connection thread.
    acceptor_.cancel(ec);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The acceptor is closed before connections are shut down, so no new connection can register
    // after the loop below.
    acceptor_.close(ec);
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    std::unique_lock lock(mutex_);
    // Gives up after 3 seconds; threads still running keep the server alive through their own
    // shared_ptr.
    ended_.wait_for(lock, std::chrono::seconds(3), [&] { return threads_ == 0; });
  }

 private:
  void thread_ended() {
    std::lock_guard lock(mutex_);
    --threads_;
    ended_.notify_all();
  }

  void serve(tcp::socket socket) {
    auto self = shared_from_this();
    {
      std::lock_guard lock(mutex_);
      ++threads_;
      // Registered before the thread starts, so a stop() from here on shuts this socket down too.
      connections_.insert(socket.native_handle());
    }
    // Moved into a shared_ptr so the thread's lambda can capture it by copy.
    auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
    start_daemon_thread("wpsbridge-ws", [self, shared_socket] {
      int fd = shared_socket->native_handle();
      try {
        self->connection(*shared_socket);
      } catch (const std::exception& e) {
        // Read errors and a socket shut down by stop() surface as Beast exceptions; they end the
        // connection with a debug log only.
        logger()->debug("WebSocket 连接结束：{}", e.what());
      }
      {
        std::lock_guard lock(self->mutex_);
        // Removed before the socket closes, so stop() never shuts down a descriptor number the
        // system may already have reused.
        self->connections_.erase(fd);
      }
      beast::error_code ec;
      shared_socket->shutdown(tcp::socket::shutdown_both, ec);
      shared_socket->close(ec);
      self->thread_ended();
    });
  }

  // Reads the upgrade request first and checks its Origin before accepting.
  bool handshake(websocket::stream<tcp::socket&>& ws, tcp::socket& socket) {
    // HELLO_WAIT is in seconds, so it is scaled to milliseconds. A client that connects but never
    // sends the upgrade request is dropped.
    if (!readable_within(socket.native_handle(), static_cast<int>(HELLO_WAIT * 1000))) return false;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    parser.header_limit(16 * 1024);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return false;
    request = parser.release();
    std::string origin(request[http::field::origin]);
    // Refuses a request that is not a WebSocket upgrade, or whose Origin is not the program's own
    // page on http_port_; a missing Origin is logged as such.
    if (!websocket::is_upgrade(request) || !is_own_page_origin(origin, http_port_)) {
      logger()->warn("拒绝了来源不对的 WebSocket 连接：{}", origin.empty() ? "(无 Origin)" : origin);
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.set(http::field::content_type, "text/plain; charset=utf-8");
      refusal.keep_alive(false);
      refusal.body() = "forbidden";
      refusal.prepare_payload();
      http::write(socket, refusal, ec);
      // Close gracefully: closing with the client's bytes unread would send a reset, which can
      // reach the client before the refusal and leave it with a connection error instead.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      char drain[512];
      while (!ec && readable_within(socket.native_handle(), 1000)) {
        socket.read_some(asio::buffer(drain), ec);
      }
      return false;
    }
    // Set before accept(request) so they hold from the first message. With auto_fragment off, each
    // write is sent as one frame, and frames are text.
    ws.read_message_max(WS_MAX_MESSAGE);
    ws.auto_fragment(false);
    ws.text(true);
    ws.accept(request);
    return true;
  }

  void connection(tcp::socket& socket) {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket&> ws(socket);
    if (!handshake(ws, socket)) return;

    // 1. The hello, within HELLO_WAIT.
    if (!readable_within(socket.native_handle(), static_cast<int>(HELLO_WAIT * 1000))) return;
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto hello = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!hello.is_object()) return;
    auto text_of = [&](const char* key) {
      return hello.contains(key) && hello[key].is_string() ? trim(hello[key].get<std::string>()) : std::string();
    };
    // A key that is missing or not a string gives an empty string, and an empty app or inst ends
    // the connection.
    std::string app = to_lower(text_of("app"));
    std::string inst = text_of("inst");
    if (app.empty() || inst.empty()) return;

    // 2. Attach and serve batches.
    std::shared_ptr<Bridge::Instance> rec;
    try {
      rec = bridge_.attach(app, inst);
    } catch (const NotReady&) {
      // An instance that was replaced while the newer one is alive: told so, it waits longer.
      beast::error_code ignored;
      ws.write(asio::buffer(std::string(R"({"superseded":1})")), ignored);
      return;
    }
    // waiting counts the connections that can take batches for this instance. Both the normal exit
    // and the exception path below decrement it.
    ++rec->waiting;
    bridge_.touch(*rec);
    std::optional<nlohmann::json> unsent;
    try {
      for (;;) {
        // Waits at most WS_IDLE_TICK; an empty result means no batch came in that time.
        auto batch = bridge_.take_batch(*rec, inst, WS_IDLE_TICK);
        if (!batch) {
          // On an idle tick the loop ends if this inst has been replaced or the socket has closed.
          // Otherwise touch() marks the instance as still alive.
          if (!bridge_.is_current(*rec, inst) || !still_open(ws, socket)) break;
          bridge_.touch(*rec);
          continue;
        }
        // The batch stays in unsent only while it is being written. If the write throws, the catch
        // hands it back to the bridge. Once written it is cleared, so a failure while reading the
        // reply does not resend it.
        unsent = std::move(batch);
        ws.write(asio::buffer(unsent->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        unsent.reset();
        buffer.clear();
        ws.read(buffer);
        auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        // A reply that is not valid JSON ends the loop normally, closing with a normal close code.
        if (reply.is_discarded()) break;
        bridge_.touch(*rec);
        bridge_.deliver(reply);
      }
    } catch (...) {
      if (unsent) bridge_.put_back(*rec, std::move(*unsent));
      --rec->waiting;
      bridge_.touch(*rec);
      // Rethrown so serve() logs it and cleans up the socket.
      throw;
    }
    --rec->waiting;
    bridge_.touch(*rec);
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }

  // The add-in never speaks unasked: anything readable while idle is a close or a broken peer.
  bool still_open(websocket::stream<tcp::socket&>& ws, tcp::socket& socket) {
    if (stopping_.load()) return false;
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    // Nothing readable means the connection is idle and still open.
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    beast::flat_buffer discard;
    beast::error_code ec;
    // Anything else is read and dropped; an error, such as the peer's close frame, counts as
    // closed.
    ws.read(discard, ec);
    return !ec;
  }

  Bridge& bridge_;
  int http_port_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  // threads_ and connections_ are guarded by mutex_.
  int threads_ = 0;
  std::set<int> connections_;
};

// Returns the chosen port, or 0 when listening fails; the log then says the channel falls back to
// HTTP long polling.
int Bridge::start_ws(int http_port) {
  auto server = std::make_shared<WebSocketServer>(*this, http_port);
  int port = 0;
  try {
    port = server->listen();
  } catch (const std::exception& e) {
    logger()->warn("WebSocket 通道起不来，WPS 通道走 HTTP 长轮询");
    logger()->debug("WebSocket 监听失败：{}", e.what());
    return 0;
  }
  // Stored before the accept loop starts, so stop_ws() can reach the server from here on.
  ws_server_ = server;
  ws_port_ = port;
  server->run_accept_loop();
  logger()->info("WPS 通道（WebSocket）已就绪：127.0.0.1:{}", port);
  return port;
}

void Bridge::stop_ws() {
  // Moved out so ws_server_ is empty at once; the local keeps the server alive until stop()
  // returns.
  auto server = std::move(ws_server_);
  ws_port_ = 0;
  if (server) server->stop();
}

}  // namespace mwk::wps_bridge
