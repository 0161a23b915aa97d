// The HTTP client every subsystem uses to reach outside services (libcurl underneath).
//
// Two flavours: one that follows the proxy settings of the environment (`http_proxy`,
// `https_proxy`, `no_proxy`), for the cloud engines, the official service and the download mirrors,
// and one that ignores them, for loopback traffic (the local OCR server) that must never go
// through a proxy. A transfer that fails throws `HttpClientError` whose kind (proxy, timeout, TLS,
// other) decides the user-facing text; a reply with any HTTP status is returned, and callers that
// treat a status as a failure throw `HttpStatusError` through `raise_for_status`.
//
// A client object keeps no state between requests and may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/errors.h"
#include "foundation/folders.h"

namespace mwk {

// A reply with a status the caller does not accept; reported like any other client failure.
class HttpStatusError : public HttpClientError {
 public:
  HttpStatusError(long status, const std::string& url);
  long status() const { return status_; }

 private:
  long status_;
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{10000};
  // Longest silence while waiting for or reading the reply (not the whole transfer).
  std::chrono::milliseconds read{30000};
  // Whole transfer; zero means no limit beyond the two above.
  std::chrono::milliseconds total{0};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestOptions {
  HttpHeaders headers;
  HttpTimeouts timeouts;
  bool follow_redirects = true;
  // Asks for the bytes from this offset on (`Range: bytes=<from>-`).
  std::optional<std::int64_t> range_from;
  // Asked about once a second and before each piece, also while the peer is silent; true ends a
  // streamed transfer as aborted (a plain request throws HttpClientError).
  std::function<bool()> should_abort;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // names in lower case, in arrival order of the final reply

  // The first header of that name (lower case), or empty.
  std::string header(std::string_view lower_name) const;
  bool success() const { return status >= 200 && status < 300; }
  // Throws HttpStatusError unless the status is 2xx.
  void raise_for_status(const std::string& url) const;
};

// One part of a multipart form: a field (no file name) or a file.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // empty for a plain field
  std::string content_type;  // empty: curl's default
};

class HttpClient {
 public:
  enum class Proxy { from_environment, ignore };

  explicit HttpClient(Proxy proxy = Proxy::from_environment);

  HttpResponse get(const std::string& url, const HttpRequestOptions& options = {}) const;
  HttpResponse post_json(const std::string& url, const nlohmann::json& body,
                         const HttpRequestOptions& options = {}) const;
  HttpResponse post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                              const HttpRequestOptions& options = {}) const;

  // Streams the body of a GET. `on_status` sees the final status and headers before any body
  // byte (redirects already followed); returning false stops before the body. `on_chunk` gets
  // the body in pieces; returning false aborts the transfer, which then returns normally with
  // `aborted` set (the caller knows why it stopped). The returned response has an empty body.
  struct StreamResult {
    HttpResponse response;
    bool aborted = false;
  };
  StreamResult get_stream(const std::string& url, const HttpRequestOptions& options,
                          const std::function<bool(const HttpResponse&)>& on_status,
                          const std::function<bool(std::string_view)>& on_chunk) const;

  Proxy proxy() const { return proxy_; }

 private:
  Proxy proxy_;
};

// True when the environment names a proxy that applies to `url` (honouring `no_proxy`).
bool proxy_applies(const std::string& url, const EnvLookup& env);

}  // namespace mwk
