// The failure kinds of Mathwick and the one mapping that turns any failure into the reply record.
//
// Business code throws UserFacingError (or a subclass) with a Chinese message, a hint for the next
// step and an ASCII snake_case code. Other layers throw their own kinds declared here (the office
// call failure, the worker's deadline, the converter's failure, the HTTP client's failure, bad
// images, wrong-form values) or plain library exceptions. Only the HTTP layer calls `friendly` and
// formats replies; `friendly` never throws.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mwk {

class UserFacingError : public std::runtime_error {
 public:
  // A code left empty or a status of 0 takes the class default.
  explicit UserFacingError(const std::string& message, std::string hint = "", std::string code = "",
                           int status = 0);

  const std::string& message() const { return message_; }
  const std::string& hint() const { return hint_; }
  const std::string& code() const { return code_; }
  int status() const { return status_; }

  // {ok: false, error, hint, code}; the status is not a member.
  nlohmann::json to_reply() const;

 protected:
  UserFacingError(const std::string& message, std::string hint, std::string code, int status,
                  const char* default_code, int default_status);

 private:
  std::string message_;
  std::string hint_;
  std::string code_;
  int status_;
};

#define MWK_USER_FACING_ERROR(Name, default_code, default_status)                              \
  class Name : public UserFacingError {                                                        \
   public:                                                                                     \
    explicit Name(const std::string& message, std::string hint = "", std::string code = "",    \
                  int status = 0)                                                              \
        : UserFacingError(message, std::move(hint), std::move(code), status, default_code,     \
                          default_status) {}                                                   \
  }

MWK_USER_FACING_ERROR(NotReady, "not_ready", 409);
MWK_USER_FACING_ERROR(Busy, "busy", 503);
MWK_USER_FACING_ERROR(Unauthorized, "unauthorized", 401);
MWK_USER_FACING_ERROR(Forbidden, "forbidden", 403);
MWK_USER_FACING_ERROR(BadInput, "bad_input", 400);

#undef MWK_USER_FACING_ERROR

// A deadline ran out: the office-call worker gave up waiting, or a raw socket wait timed out.
class DeadlineExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The failure of any object-model call (COM on Windows; the add-in bridge and the substitute
// layer on this build raise the same kind).
class HostCallError : public std::runtime_error {
 public:
  HostCallError(long hresult, std::string strerror, std::string excepinfo = "", int argerror = -1);
  long hresult() const { return hresult_; }
  const std::string& strerror() const { return strerror_; }
  const std::string& excepinfo() const { return excepinfo_; }
  int argerror() const { return argerror_; }
  // The teacher's next step when the general one would mislead (empty: the general one).
  const std::string& hint() const { return hint_; }
  HostCallError& set_hint(std::string hint) {
    hint_ = std::move(hint);
    return *this;
  }

 private:
  long hresult_;
  std::string strerror_;
  std::string excepinfo_;
  int argerror_;
  std::string hint_;
};

// A Win32 API failure: error number, failing function name, text.
class Win32Error : public std::runtime_error {
 public:
  Win32Error(int winerror, std::string function, std::string text);
  int winerror() const { return winerror_; }
  const std::string& function() const { return function_; }

 private:
  int winerror_;
  std::string function_;
};

// An image that cannot be decoded (not an image, truncated, oversized).
class BadImage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The LaTeX converter rejected its input; what() is the converter's own short reason.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the HTTP client. The kind is decided where the failure happens (from curl's
// error code, see http_failure_kind), so the mapping does not depend on libcurl.
class HttpClientError : public std::runtime_error {
 public:
  enum class Kind { proxy, timeout, tls, other };
  HttpClientError(Kind kind, const std::string& text);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Maps a CURLcode (passed as int) onto the client failure kinds of the reply mapping.
HttpClientError::Kind http_failure_kind(int curl_code);

// A value of the wrong form or type, or a missing key (a request field that does not parse).
class WrongForm : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The reply record of any failure.
struct FriendlyRecord {
  std::string error;
  std::string hint;
  std::string code;
  int status = 500;

  // {ok: false, error, hint, code} without the status.
  nlohmann::json reply() const;
  // All five members, status included (relay results carry it).
  nlohmann::json with_status() const;
};

// Maps any failure to its reply record; never throws. An empty pointer counts as an unknown
// failure.
FriendlyRecord friendly(std::exception_ptr failure) noexcept;
FriendlyRecord friendly(const std::exception& failure) noexcept;

// Demangled dynamic type name of a failure, for messages and the log.
std::string failure_type_name(const std::exception& failure);

// "<type>: <text>" of a failure, for the log.
std::string describe_failure(std::exception_ptr failure);

// True when the text holds a CJK ideograph (U+4E00..U+9FFF).
bool has_cjk_ideograph(std::string_view utf8);

}  // namespace mwk
