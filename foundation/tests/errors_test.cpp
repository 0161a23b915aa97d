#include "foundation/errors.h"

#include <filesystem>
#include <new>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mwk {
namespace {

template <typename E>
FriendlyRecord map(const E& e) {
  return friendly(std::make_exception_ptr(e));
}

namespace fs = std::filesystem;

struct Row {
  const char* name;
  std::exception_ptr failure;
  const char* error;
  const char* code;
  int status;
};

TEST(Friendly, MapsEveryFailureKindInOrder) {
  auto fs_error = [](std::errc e, const char* path) {
    return std::make_exception_ptr(fs::filesystem_error("x", fs::path(path), std::make_error_code(e)));
  };
  const Row rows[] = {
      {"user facing", std::make_exception_ptr(UserFacingError("坏了", "", "not_found", 404)), "坏了", "not_found", 404},
      {"timeout beats cjk text", std::make_exception_ptr(DeadlineExceeded("超时了")),
       "WPS 没有在规定时间内响应，这次操作已取消", "timeout", 503},
      {"host call", std::make_exception_ptr(HostCallError(-2147352567, "Exception occurred.")),
       "WPS 没有响应这个操作", "com", 503},
      {"clipboard win32", std::make_exception_ptr(Win32Error(5, "OpenClipboard", "Access is denied")),
       "剪贴板正被其它程序占用", "clipboard_busy", 503},
      {"other win32", std::make_exception_ptr(Win32Error(5, "SetWindowPos", "denied")),
       "Windows 拒绝了这个操作", "win32", 500},
      {"bad image", std::make_exception_ptr(BadImage("not a png")), "收到的不是图片，或图片已损坏", "bad_image", 400},
      {"io cannot identify image",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "cannot identify image file")),
       "收到的不是图片，或图片已损坏", "bad_image", 400},
      {"converter", std::make_exception_ptr(ConversionError("缺少右花括号（第 3 个字符）")),
       "LaTeX 写法有误：缺少右花括号（第 3 个字符）", "bad_latex", 400},
      {"converter empty", std::make_exception_ptr(ConversionError("")), "LaTeX 写法有误", "bad_latex", 400},
      {"proxy", std::make_exception_ptr(HttpClientError(HttpClientError::Kind::proxy, "x")), "网络代理不可用", "proxy", 503},
      {"net timeout", std::make_exception_ptr(HttpClientError(HttpClientError::Kind::timeout, "x")), "网络请求超时",
       "net_timeout", 503},
      {"tls", std::make_exception_ptr(HttpClientError(HttpClientError::Kind::tls, "x")), "安全连接失败", "ssl", 503},
      {"network", std::make_exception_ptr(HttpClientError(HttpClientError::Kind::other, "x")), "网络连接失败",
       "network", 503},
      {"permission with file", fs_error(std::errc::permission_denied, "/ro/config.json"),
       "没有写入权限：/ro/config.json", "permission", 500},
      {"permission without file",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied))), "没有写入权限",
       "permission", 500},
      {"missing file", fs_error(std::errc::no_such_file_or_directory, "/x/y.png"), "找不到文件：/x/y.png",
       "missing_file", 500},
      {"wrong form", std::make_exception_ptr(WrongForm("not a number")), "请求里的参数格式不对", "bad_input", 400},
      {"stoi", std::make_exception_ptr(std::invalid_argument("stoi")), "请求里的参数格式不对", "bad_input", 400},
      {"cjk runtime error", std::make_exception_ptr(std::runtime_error("先打开一个文档")), "先打开一个文档", "not_ready",
       409},
      {"oom", std::make_exception_ptr(std::bad_alloc()), "内存不足", "oom", 500},
      {"english runtime error", std::make_exception_ptr(std::runtime_error("boom")), "出了点问题（std::runtime_error）",
       "internal", 500},
      {"not a std exception", std::make_exception_ptr(42), "出了点问题（unknown）", "internal", 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = friendly(row.failure);
    EXPECT_EQ(record.error, row.error);
    EXPECT_EQ(record.code, row.code);
    EXPECT_EQ(record.status, row.status);
  }
  // json type errors are wrong-form values too
  try {
    nlohmann::json j = "x";
    (void)j.get<int>();
  } catch (...) {
    EXPECT_EQ(friendly(std::current_exception()).code, "bad_input");
  }
}

TEST(Friendly, SubclassDefaultsAndOverrides) {
  auto not_ready = map(NotReady("没有连上WPS 演示"));
  EXPECT_EQ(not_ready.error, "没有连上WPS 演示");
  EXPECT_EQ(not_ready.hint, "");
  EXPECT_EQ(not_ready.code, "not_ready");
  EXPECT_EQ(not_ready.status, 409);

  EXPECT_EQ(map(UserFacingError("x", "h", "", 0)).code, "error");
  EXPECT_EQ(map(UserFacingError("x", "h", "", 0)).status, 400);
  EXPECT_EQ(map(Busy("x")).status, 503);
  EXPECT_EQ(map(Unauthorized("x")).status, 401);
  EXPECT_EQ(map(Forbidden("x", "", "cross_site")).code, "cross_site");
  EXPECT_EQ(map(BadInput("x")).code, "bad_input");

  EXPECT_EQ(map(HostCallError(-1, "x")).hint, "确认 WPS 里打开着要插入的文档，并且没有弹出对话框");
  auto specific = map(HostCallError(-1, "x").set_hint("先看看文档"));
  EXPECT_EQ(specific.hint, "先看看文档");
  EXPECT_EQ(specific.code, "com");
}

TEST(Friendly, RecordAlwaysHasAllMembers) {
  auto record = map(std::runtime_error("boom")).with_status();
  for (const char* key : {"ok", "error", "hint", "code", "status"}) EXPECT_TRUE(record.contains(key)) << key;
  EXPECT_EQ(record["ok"], false);
  EXPECT_FALSE(map(std::runtime_error("boom")).reply().contains("status"));
  EXPECT_EQ(NotReady("x", "y").to_reply(),
            (nlohmann::json{{"ok", false}, {"error", "x"}, {"hint", "y"}, {"code", "not_ready"}}));
}

TEST(Friendly, CjkDetectionUsesTheIdeographRange) {
  EXPECT_TRUE(has_cjk_ideograph("a中b"));
  EXPECT_TRUE(has_cjk_ideograph("\xE9\xBF\xBF"));   // U+9FFF
  EXPECT_FALSE(has_cjk_ideograph("\xE3\x80\x82"));  // U+3002 ideographic full stop
  EXPECT_FALSE(has_cjk_ideograph("plain"));
}

}  // namespace
}  // namespace mwk
