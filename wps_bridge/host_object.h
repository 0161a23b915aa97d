// Host objects reached through the WPS add-in, as one dynamic value type, so that presentation
// and writer code reads like object-model code:
//
//   HostValue app = bridge.application("powerpoint");
//   HostValue slides = app["ActivePresentation"]["Slides"];   // one "get" per member read
//   HostValue first = slides(1);                              // "item": Slides.Item(1)
//   first["Shapes"](1).set("Left", 100);                      // "set"
//   win["View"]["Paste"]();                                   // "get" gives a method, () is one "call"
//   for (HostValue shape : first["Shapes"]) ...               // Count, then Item(1), Item(2), ...
//
// Every member read, assignment and call is one exchange with the add-in; nothing is cached, so
// keep intermediate objects in locals inside one worker task. A proxy is always true. When the
// last copy of a proxy goes, its handle is handed back to the channel's release list. Failures of
// an exchange are HostCallError; wrong argument types are WrongForm, raised before anything is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mwk::wps_bridge {

class Bridge;

// One object inside the add-in: (app, instance, handle). Handle 0 is the application object.
struct HostHandle {
  Bridge* bridge;
  std::string app;
  std::string inst;
  std::int64_t handle;
  ~HostHandle();
};

class HostValue;
using HostList = std::vector<HostValue>;
using HostMap = std::map<std::string, HostValue>;
using NamedArgs = std::vector<std::pair<std::string, HostValue>>;

struct BoundMethod {
  std::shared_ptr<HostHandle> object;
  std::string name;
};
// What the add-in answers for a member that is a method ({"$m": 1}).
struct MethodMarker {
  bool operator==(const MethodMarker&) const = default;
};
// Fills the position of an optional argument a call skips ({"$u": 1}).
struct Omitted {
  bool operator==(const Omitted&) const = default;
};

class HostValue {
 public:
  using Object = std::shared_ptr<HostHandle>;
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, HostList, HostMap, Object,
                               BoundMethod, MethodMarker, Omitted>;

  HostValue() : v_(nullptr) {}
  HostValue(std::nullptr_t) : v_(nullptr) {}
  HostValue(bool b) : v_(b) {}
  HostValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  HostValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  HostValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  HostValue(double d) : v_(d) {}
  HostValue(const char* s) : v_(std::string(s)) {}
  HostValue(std::string s) : v_(std::move(s)) {}
  HostValue(HostList l) : v_(std::move(l)) {}
  HostValue(HostMap m) : v_(std::move(m)) {}
  HostValue(Object o) : v_(std::move(o)) {}
  HostValue(BoundMethod m) : v_(std::move(m)) {}
  HostValue(MethodMarker m) : v_(m) {}
  HostValue(Omitted o) : v_(o) {}

  // A plain JSON value (maps and lists included) taken as it is; {"$h": 5} stays a map.
  static HostValue from_plain(const nlohmann::json& value);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_method() const { return std::holds_alternative<BoundMethod>(v_); }
  bool is_number() const { return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_list() const { return std::holds_alternative<HostList>(v_); }
  bool is_map() const { return std::holds_alternative<HostMap>(v_); }

  // Conversions; a value of another kind raises WrongForm. Numbers convert between each other.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_double() const;
  const std::string& as_string() const;
  const HostList& as_list() const;
  const HostMap& as_map() const;
  const Object& as_object() const;
  const Storage& storage() const { return v_; }

  // The plain JSON form; objects and methods raise WrongForm.
  nlohmann::json to_plain() const;

  // Member read ("get"); a member that is a method comes back as a bound method.
  HostValue operator[](const std::string& name) const;
  // Member assignment ("set").
  void set(const std::string& name, const HostValue& value) const;
  // On an object: the default-member call ("item", Slides(1)). On a bound method: one "call".
  template <class... Args>
  HostValue operator()(Args&&... args) const {
    return invoke(HostList{HostValue(std::forward<Args>(args))...}, {});
  }
  // A call with named arguments placed by the order table of the method.
  HostValue invoke(HostList args, const NamedArgs& named) const;

  // Iterates a collection: one read of Count, then Item(1), Item(2), ... as the iteration advances.
  class Iterator;
  Iterator begin() const;
  Iterator end() const;

  // A proxy is always true; null false; otherwise the value's own truth.
  explicit operator bool() const;

  // A short text for the log ("<WpsObject powerpoint#3>" for a proxy).
  std::string describe() const;

 private:
  Storage v_;
};

class HostValue::Iterator {
 public:
  Iterator(const HostValue* collection, std::int64_t index, std::int64_t count)
      : collection_(collection), index_(index), count_(count) {}
  HostValue operator*() const { return (*collection_)(index_); }
  Iterator& operator++() {
    ++index_;
    return *this;
  }
  // end() is a sentinel, so that iterating reads Count once (in begin()).
  bool operator!=(const Iterator& other) const {
    if (other.collection_ == nullptr) return index_ <= count_;
    return index_ != other.index_;
  }

 private:
  const HostValue* collection_;
  std::int64_t index_;
  std::int64_t count_;
};

// Runs the add-in's batch function `name` on `object` with further arguments; one exchange.
// Its result is plain JSON (a {"$h": n} inside it stays a map).
HostValue call_fn(const HostValue& object, const std::string& name, HostList args = {}, double timeout = 15.0);
// How the add-in refuses a batch function its page does not have (a page loaded before an update).
inline constexpr std::string_view UNKNOWN_FUNCTION = "没有这个批处理函数";

// An object a batch function handed back (`this.keep(object)` in the add-in gives {"$h": n}), as a
// proxy on the same channel as `channel`. Anything else raises HostCallError.
HostValue handed_back(const HostValue& channel, const nlohmann::json& marker);

// The encoded form of an argument for an exchange with `app`/`inst`. Proxies of another app or
// instance raise HostCallError "对象不属于当前 WPS 加载项"; maps and methods raise WrongForm.
nlohmann::json encode_argument(const HostValue& value, const std::string& app, const std::string& inst);

// The argument list after placing named arguments by the order table of (app, method).
HostList place_named_arguments(const std::string& app, const std::string& method, HostList positional,
                               const NamedArgs& named);

}  // namespace mwk::wps_bridge
