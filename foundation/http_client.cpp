#include "foundation/http_client.h"
#include "foundation/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace mwk {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  std::string* body = nullptr;
  const std::function<bool(const HttpResponse&)>* on_status = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  CURL* curl = nullptr;
  bool status_delivered = false;
  bool aborted = false;
  // Read time-out bookkeeping: the last moment a byte moved either way once connected.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::steady_clock::time_point last_activity{};
  curl_off_t last_down = 0, last_up = 0;
  bool read_timed_out = false;
  const std::function<bool()>* should_abort = nullptr;
};

// A silence longer than the read time-out ends the transfer. curl's own low-speed check
// averages over several seconds and is fooled by a fast upload before a slow reply.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->should_abort && (*t->should_abort)()) {
    t->aborted = true;
    return 1;
  }
  if (t->read_timeout.count() <= 0) return 0;
  auto now = std::chrono::steady_clock::now();
  curl_off_t connect_time = 0;
  curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connect_time);
  if (connect_time == 0 || down != t->last_down || up != t->last_up ||
      t->last_activity == std::chrono::steady_clock::time_point{}) {
    t->last_activity = now;
    t->last_down = down;
    t->last_up = up;
    return 0;
  }
  if (now - t->last_activity > t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or a 100 Continue): forget the previous one's headers.
    t->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(to_lower(trim(line.substr(0, colon))),
                                     trim(line.substr(colon + 1)));
  }
  return size * count;
}

bool deliver_status(Transfer* t) {
  if (t->status_delivered) return true;
  t->status_delivered = true;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
  if (t->on_status && *t->on_status && !(*t->on_status)(t->response)) {
    t->aborted = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->on_chunk) {
    if (!deliver_status(t)) return 0;
    if (!(*t->on_chunk)(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
    return n;
  }
  t->body->append(data, n);
  return n;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  return to_lower(hay).find(to_lower(needle)) != std::string::npos;
}

std::string host_of(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    return to_lower(authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  auto colon = authority.find(':');
  return to_lower(authority.substr(0, colon));
}

class EasyHandle {
 public:
  EasyHandle() : curl_(curl_easy_init()) {
    if (!curl_) throw HttpClientError(HttpClientError::Kind::other, "curl_easy_init failed");
  }
  ~EasyHandle() {
    if (headers_) curl_slist_free_all(headers_);
    if (mime_) curl_mime_free(mime_);
    curl_easy_cleanup(curl_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return curl_; }
  void add_header(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }
  curl_slist* headers() const { return headers_; }
  curl_mime* mime() {
    if (!mime_) mime_ = curl_mime_init(curl_);
    return mime_;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  curl_mime* mime_ = nullptr;
};

void configure(EasyHandle& h, const std::string& url, const HttpRequestOptions& options,
               HttpClient::Proxy proxy, Transfer& t) {
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeouts.connect.count()));
  if (options.should_abort) t.should_abort = &options.should_abort;
  if (options.timeouts.read.count() > 0 || options.should_abort) {
    t.read_timeout = options.timeouts.read;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (options.timeouts.total.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeouts.total.count()));
  }
  if (proxy == HttpClient::Proxy::ignore) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (options.range_from) {
    std::string range = std::to_string(*options.range_from) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());  // curl copies the string
  }
  for (const auto& [name, value] : options.headers) h.add_header(name + ": " + value);
  t.curl = c;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
}

void perform(EasyHandle& h, const std::string& url, HttpClient::Proxy proxy, Transfer& t) {
  if (h.headers()) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, h.headers());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  CURLcode code = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &t.response.status);
  if ((code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) && t.aborted) {
    if (t.on_chunk) return;  // the caller's own decision, reported as `aborted`
    throw HttpClientError(HttpClientError::Kind::other, "transfer stopped by the caller: " + url);
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && t.read_timed_out) {
    throw HttpClientError(HttpClientError::Kind::timeout,
                          "no data for " + std::to_string(t.read_timeout.count()) + " ms from " + url);
  }
  if (code != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    auto kind = http_failure_kind(code);
    if (kind == HttpClientError::Kind::other && proxy == HttpClient::Proxy::from_environment &&
        proxy_applies(url, process_env) &&
        (code == CURLE_COULDNT_CONNECT || contains_ci(text, "proxy") ||
         contains_ci(text, "CONNECT tunnel"))) {
      // Through a proxy, curl only ever connects to the proxy.
      kind = HttpClientError::Kind::proxy;
    }
    throw HttpClientError(kind, text);
  }
  if (t.on_chunk) deliver_status(&t);
}

}  // namespace

HttpStatusError::HttpStatusError(long status, const std::string& url)
    : HttpClientError(Kind::other, "HTTP " + std::to_string(status) + " from " + url),
      status_(status) {}

std::string HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

void HttpResponse::raise_for_status(const std::string& url) const {
  if (!success()) throw HttpStatusError(status, url);
}

HttpClient::HttpClient(Proxy proxy) : proxy_(proxy) { global_init_once(); }

HttpResponse HttpClient::get(const std::string& url, const HttpRequestOptions& options) const {
  EasyHandle h;
  Transfer t;
  t.body = &t.response.body;
  configure(h, url, options, proxy_, t);
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  perform(h, url, proxy_, t);
  return std::move(t.response);
}

HttpResponse HttpClient::post_json(const std::string& url, const nlohmann::json& body,
                                   const HttpRequestOptions& options) const {
  EasyHandle h;
  Transfer t;
  t.body = &t.response.body;
  configure(h, url, options, proxy_, t);
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bool has_type = std::any_of(options.headers.begin(), options.headers.end(),
                              [](const auto& hd) { return to_lower(hd.first) == "content-type"; });
  if (!has_type) h.add_header("Content-Type: application/json");
  h.add_header("Expect:");  // no 100-continue round trip before the body
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, text.c_str());
  perform(h, url, proxy_, t);
  return std::move(t.response);
}

HttpResponse HttpClient::post_multipart(const std::string& url,
                                        const std::vector<MultipartPart>& parts,
                                        const HttpRequestOptions& options) const {
  EasyHandle h;
  Transfer t;
  t.body = &t.response.body;
  configure(h, url, options, proxy_, t);
  curl_mime* mime = h.mime();
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.name.c_str());
    curl_mime_data(part, p.data.data(), p.data.size());
    if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
  }
  curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, mime);
  h.add_header("Expect:");
  perform(h, url, proxy_, t);
  return std::move(t.response);
}

HttpClient::StreamResult HttpClient::get_stream(
    const std::string& url, const HttpRequestOptions& options,
    const std::function<bool(const HttpResponse&)>& on_status,
    const std::function<bool(std::string_view)>& on_chunk) const {
  EasyHandle h;
  Transfer t;
  t.on_status = &on_status;
  t.on_chunk = &on_chunk;
  configure(h, url, options, proxy_, t);
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  perform(h, url, proxy_, t);
  return StreamResult{std::move(t.response), t.aborted};
}

bool proxy_applies(const std::string& url, const EnvLookup& env) {
  auto get = [&](const char* name) -> std::string {
    auto v = env(name);
    return v ? trim(*v) : std::string();
  };
  std::string scheme = to_lower(url.substr(0, url.find("://")));
  std::string proxy;
  if (scheme == "https") {
    proxy = get("https_proxy");
    if (proxy.empty()) proxy = get("HTTPS_PROXY");
  } else if (scheme == "http") {
    proxy = get("http_proxy");  // curl reads only the lower-case name for plain http
  }
  if (proxy.empty()) proxy = get("all_proxy");
  if (proxy.empty()) proxy = get("ALL_PROXY");
  if (proxy.empty()) return false;
  std::string no_proxy = get("no_proxy");
  if (no_proxy.empty()) no_proxy = get("NO_PROXY");
  std::string host = host_of(url);
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    auto comma = no_proxy.find(',', pos);
    std::string entry =
        to_lower(trim(no_proxy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    pos = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry[0] == '.') entry = entry.substr(1);
    if (host == entry) return false;
    if (host.size() > entry.size() && host.ends_with("." + entry)) return false;
  }
  return true;
}

}  // namespace mwk
