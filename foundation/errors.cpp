#include "foundation/errors.h"

#include <cxxabi.h>
#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <typeinfo>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/log.h"
#include "foundation/text.h"

namespace mwk {

UserFacingError::UserFacingError(const std::string& message, std::string hint, std::string code,
                                 int status)
    : UserFacingError(message, std::move(hint), std::move(code), status, "error", 400) {}

UserFacingError::UserFacingError(const std::string& message, std::string hint, std::string code,
                                 int status, const char* default_code, int default_status)
    : std::runtime_error(message),
      message_(message),
      hint_(std::move(hint)),
      code_(code.empty() ? default_code : std::move(code)),
      status_(status == 0 ? default_status : status) {}

nlohmann::json UserFacingError::to_reply() const {
  return {{"ok", false}, {"error", message_}, {"hint", hint_}, {"code", code_}};
}

HostCallError::HostCallError(long hresult, std::string strerror, std::string excepinfo,
                             int argerror)
    : std::runtime_error(strerror),
      hresult_(hresult),
      strerror_(std::move(strerror)),
      excepinfo_(std::move(excepinfo)),
      argerror_(argerror) {}

Win32Error::Win32Error(int winerror, std::string function, std::string text)
    : std::runtime_error(text), winerror_(winerror), function_(std::move(function)) {}

HttpClientError::HttpClientError(Kind kind, const std::string& text)
    : std::runtime_error(text), kind_(kind) {}

HttpClientError::Kind http_failure_kind(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:  // handshake or reply failure of the proxy itself
      return HttpClientError::Kind::proxy;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpClientError::Kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpClientError::Kind::tls;
    default:
      return HttpClientError::Kind::other;
  }
}

nlohmann::json FriendlyRecord::reply() const {
  return {{"ok", false}, {"error", error}, {"hint", hint}, {"code", code}};
}

nlohmann::json FriendlyRecord::with_status() const {
  auto record = reply();
  record["status"] = status;
  return record;
}

std::string failure_type_name(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return failure_type_name(e) + ": " + e.what();
  } catch (...) {
  }
  return "unknown failure";
}

bool has_cjk_ideograph(std::string_view s) {
  // U+4E00..U+9FFF are three-byte sequences E4 B8 80 .. E9 BF BF.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if ((b0 & 0xF0) != 0xE0) continue;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
    unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
  }
  return false;
}

namespace {

std::string with_detail(std::string text, const std::string& detail) {
  if (!detail.empty()) text += "：" + detail;
  return text;
}

FriendlyRecord record(std::string error, std::string hint, std::string code, int status) {
  return FriendlyRecord{std::move(error), std::move(hint), std::move(code), status};
}

FriendlyRecord permission(const std::string& file) {
  return record(with_detail("没有写入权限", file), "确认这个目录不是只读的，或把程序装到别的位置",
                "permission", 500);
}

FriendlyRecord missing_file(const std::string& file) {
  return record(with_detail("找不到文件", file), "重新安装可以补回缺失的文件", "missing_file", 500);
}

bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

FriendlyRecord classify(const std::exception& e) {
  if (auto* user = dynamic_cast<const UserFacingError*>(&e)) {
    return record(user->message(), user->hint(), user->code(), user->status());
  }
  if (dynamic_cast<const DeadlineExceeded*>(&e)) {
    return record("WPS 没有在规定时间内响应，这次操作已取消", "看看 WPS 是不是弹了对话框；关掉后再试一次",
                  "timeout", 503);
  }
  if (auto* host = dynamic_cast<const HostCallError*>(&e)) {
    return record("WPS 没有响应这个操作",
                  host->hint().empty() ? "确认 WPS 里打开着要插入的文档，并且没有弹出对话框" : host->hint(), "com",
                  503);
  }
  if (auto* win32 = dynamic_cast<const Win32Error*>(&e)) {
    if (win32->function().find("Clipboard") != std::string::npos) {
      return record("剪贴板正被其它程序占用", "等一秒再试；仍不行就关掉剪贴板增强类工具",
                    "clipboard_busy", 503);
    }
    return record("Windows 拒绝了这个操作", "查看日志了解细节", "win32", 500);
  }
  auto bad_image = [] {
    return record("收到的不是图片，或图片已损坏", "重新截图/重新手写一次", "bad_image", 400);
  };
  if (dynamic_cast<const BadImage*>(&e)) return bad_image();
  auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
  auto* sys_error = dynamic_cast<const std::system_error*>(&e);
  auto* io_error = dynamic_cast<const std::ios_base::failure*>(&e);
  if ((sys_error || io_error) && to_lower(e.what()).find("cannot identify image") != std::string::npos) {
    return bad_image();
  }
  if (auto* conversion = dynamic_cast<const ConversionError*>(&e)) {
    return record(with_detail("LaTeX 写法有误", conversion->what()),
                  "检查括号、花括号和命令是否配对；改好后再插入", "bad_latex", 400);
  }
  if (auto* http = dynamic_cast<const HttpClientError*>(&e)) {
    switch (http->kind()) {
      case HttpClientError::Kind::proxy:
        return record("网络代理不可用", "关闭系统代理，或在代理里放行本程序", "proxy", 503);
      case HttpClientError::Kind::timeout:
        return record("网络请求超时", "检查网络后重试", "net_timeout", 503);
      case HttpClientError::Kind::tls:
        return record("安全连接失败", "检查系统时间与网络", "ssl", 503);
      case HttpClientError::Kind::other:
        return record("网络连接失败", "检查网络后重试", "network", 503);
    }
  }
  if (fs_error) {
    std::string file = fs_error->path1().empty() ? "" : fs_error->path1().string();
    if (is_permission(fs_error->code())) return permission(file);
    if (is_missing(fs_error->code())) return missing_file(file);
  } else if (sys_error) {
    if (is_permission(sys_error->code())) return permission("");
    if (is_missing(sys_error->code())) return missing_file("");
  }
  if (dynamic_cast<const WrongForm*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
      dynamic_cast<const std::out_of_range*>(&e) ||
      dynamic_cast<const nlohmann::json::exception*>(&e)) {
    return record("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input", 400);
  }
  if (dynamic_cast<const std::runtime_error*>(&e) && has_cjk_ideograph(e.what())) {
    return record(e.what(), "", "not_ready", 409);
  }
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    return record("内存不足", "关掉一些程序后重试", "oom", 500);
  }
  std::string name = failure_type_name(e);
  auto layer_end = name.rfind("::");
  std::string layer = layer_end == std::string::npos ? "" : name.substr(0, layer_end);
  std::string short_name = layer_end == std::string::npos ? name : name.substr(layer_end + 2);
  log::get("mwk.errors")->debug("未映射的异常类型 {}.{}: {}", layer, short_name, e.what());
  return record("出了点问题（" + name + "）", "把日志发给我们可以更快定位", "internal", 500);
}

}  // namespace

FriendlyRecord friendly(const std::exception& failure) noexcept {
  try {
    return classify(failure);
  } catch (...) {
    return record("出了点问题（mapping）", "把日志发给我们可以更快定位", "internal", 500);
  }
}

FriendlyRecord friendly(std::exception_ptr failure) noexcept {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return friendly(e);
  } catch (...) {
  }
  return record("出了点问题（unknown）", "把日志发给我们可以更快定位", "internal", 500);
}

}  // namespace mwk
