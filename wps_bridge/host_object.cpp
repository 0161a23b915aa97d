/*
 * Converts between JSON and the HostValue variant, and turns member reads, assignments, calls and
 * item lookups on proxies into single exchanges through the proxy's Bridge. Every outgoing
 * argument goes through encode_argument, which turns proxies into {"$h": n} and skipped positions
 * into {"$u": 1}. Named arguments are first placed into positions by a fixed table of (app,
 * method) parameter orders. Proxies share one HostHandle, whose destructor hands the handle back
 * to the bridge. call_fn and handed_back carry batch-function calls and the objects they return.
 */
#include "wps_bridge/host_object.h"

#include <algorithm>

#include "foundation/errors.h"
#include "wps_bridge/bridge_channel.h"

namespace mwk::wps_bridge {
namespace {

const char* kind_name(const HostValue::Storage& v) {
  // Indexed by the variant's index, so these 11 names must follow the order of the 11 Storage
  // alternatives.
  static const char* names[] = {"null", "bool", "int", "float", "str", "list", "dict", "WpsObject",
                                "method", "method_marker", "omitted"};
  return names[v.index()];
}

[[noreturn]] void wrong_kind(const HostValue::Storage& v, const char* wanted) {
  throw WrongForm(std::string("WPS 返回的值不是") + wanted + "：" + kind_name(v));
}

struct NamedOrder {
  const char* app;
  const char* method;
  std::vector<const char*> names;
};

// Which calls may use named arguments, and the position of each name.
const std::vector<NamedOrder>& named_order_table() {
  // Each name's index in its list is its argument position. For example, "SaveChanges" for word
  // Close is position 0.
  static const std::vector<NamedOrder> table = {
      {"powerpoint", "Open", {"FileName", "ReadOnly", "Untitled", "WithWindow"}},
      {"word",
       "Open",
       {"FileName", "ConfirmConversions", "ReadOnly", "AddToRecentFiles", "PasswordDocument", "PasswordTemplate",
        "Revert", "WritePasswordDocument", "WritePasswordTemplate", "Format", "Encoding", "Visible"}},
      {"word", "Close", {"SaveChanges", "OriginalFormat", "RouteDocument"}},
      {"word", "SmallScroll", {"Down", "Up", "ToRight", "ToLeft"}},
      {"word", "ScrollIntoView", {"Obj", "Start"}},
  };
  return table;
}

void refuse_private_member(const std::string& name) {
  // Any name starting with '_' is refused before anything is sent; an empty name passes.
  if (!name.empty() && name[0] == '_') throw WrongForm("WpsObject 没有成员 " + name);
}

}  // namespace

HostHandle::~HostHandle() {
  // Handle 0, the application object, is never released. Errors are swallowed because this runs in
  // a destructor.
  if (handle != 0 && bridge) {
    try {
      bridge->release(app, inst, handle);
    } catch (...) {
    }
  }
}

HostValue HostValue::from_plain(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::array: {
      HostList list;
      for (const auto& item : value) list.push_back(from_plain(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      HostMap map;
      for (const auto& [key, item] : value.items()) map.emplace(key, from_plain(item));
      return map;
    }
    default:
      return nullptr;
  }
}

bool HostValue::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  // An integer counts as true when it is nonzero.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i != 0;
  wrong_kind(v_, "真假值");
}

std::int64_t HostValue::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  wrong_kind(v_, "整数");
}

double HostValue::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Unlike as_int, a bool is not accepted here.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  wrong_kind(v_, "数");
}

const std::string& HostValue::as_string() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind(v_, "文本");
}

const HostList& HostValue::as_list() const {
  if (auto* l = std::get_if<HostList>(&v_)) return *l;
  wrong_kind(v_, "列表");
}

const HostMap& HostValue::as_map() const {
  if (auto* m = std::get_if<HostMap>(&v_)) return *m;
  wrong_kind(v_, "映射");
}

const HostValue::Object& HostValue::as_object() const {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrong_kind(v_, "WPS 对象");
}

nlohmann::json HostValue::to_plain() const {
  return std::visit(
      [this](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, HostList>) {
          auto out = nlohmann::json::array();
          for (const auto& item : x) out.push_back(item.to_plain());
          return out;
        } else if constexpr (std::is_same_v<T, HostMap>) {
          auto out = nlohmann::json::object();
          for (const auto& [key, item] : x) out[key] = item.to_plain();
          return out;
        } else {
          // Reached for proxies, bound methods, method markers and Omitted; this captures `this`
          // to name the kind in the error.
          wrong_kind(v_, "普通值");
        }
      },
      v_);
}

HostValue HostValue::operator[](const std::string& name) const {
  const auto& object = as_object();
  refuse_private_member(name);
  // One "get" exchange per read, with the bridge's call timeout; nothing is cached.
  HostValue value = object->bridge->one(object->app, object->inst, {{"op", "get"}, {"h", object->handle}, {"name", name}},
                                        object->bridge->call_timeout());
  // The bound method shares the object's handle, which keeps it alive. Calling it later sends
  // "call" with this handle and name.
  if (std::holds_alternative<MethodMarker>(value.v_)) return BoundMethod{object, name};
  return value;
}

void HostValue::set(const std::string& name, const HostValue& value) const {
  const auto& object = as_object();
  refuse_private_member(name);
  object->bridge->one(object->app, object->inst,
                      {{"op", "set"},
                       {"h", object->handle},
                       {"name", name},
                       {"value", encode_argument(value, object->app, object->inst)}},
                      object->bridge->call_timeout());
}

HostValue HostValue::invoke(HostList args, const NamedArgs& named) const {
  if (auto* method = std::get_if<BoundMethod>(&v_)) {
    const auto& object = method->object;
    // Named arguments are placed first, so the encoded list already holds {"$u": 1} in the skipped
    // positions.
    auto placed = place_named_arguments(object->app, method->name, std::move(args), named);
    auto encoded = nlohmann::json::array();
    for (const auto& arg : placed) encoded.push_back(encode_argument(arg, object->app, object->inst));
    return object->bridge->one(object->app, object->inst,
                               {{"op", "call"}, {"h", object->handle}, {"name", method->name}, {"args", encoded}},
                               object->bridge->call_timeout());
  }
  const auto& object = as_object();
  // The "item" path takes positional arguments only.
  if (!named.empty()) throw WrongForm("集合下标不能用关键字参数");
  auto encoded = nlohmann::json::array();
  for (const auto& arg : args) encoded.push_back(encode_argument(arg, object->app, object->inst));
  return object->bridge->one(object->app, object->inst, {{"op", "item"}, {"h", object->handle}, {"args", encoded}},
                             object->bridge->call_timeout());
}

HostValue::Iterator HostValue::begin() const {
  // Checked first so a non-object raises WrongForm before any Count read. A Count of 0 makes
  // begin's index 1 already past the end, so the loop body never runs.
  as_object();
  std::int64_t count = (*this)["Count"].as_int();
  return Iterator(this, 1, count);
}

// collection_ == nullptr marks the sentinel; operator!= then compares the index against the Count
// read in begin().
HostValue::Iterator HostValue::end() const { return Iterator(nullptr, -1, 0); }

HostValue::operator bool() const {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // Omitted is false, while proxies, bound methods and method markers reach the final branch
        // and are always true.
        if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, Omitted>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return x != 0;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, HostList> ||
                             std::is_same_v<T, HostMap>) {
          return !x.empty();
        } else {
          return true;
        }
      },
      v_);
}

std::string HostValue::describe() const {
  if (auto* o = std::get_if<Object>(&v_)) return "<WpsObject " + (*o)->app + "#" + std::to_string((*o)->handle) + ">";
  if (auto* m = std::get_if<BoundMethod>(&v_)) {
    // For example, Paste read from word handle 4 gives "<WpsMethod word#4.Paste>".
    return "<WpsMethod " + m->object->app + "#" + std::to_string(m->object->handle) + "." + m->name + ">";
  }
  if (std::holds_alternative<MethodMarker>(v_) || std::holds_alternative<Omitted>(v_)) return kind_name(v_);
  return to_plain().dump();
}

nlohmann::json encode_argument(const HostValue& value, const std::string& app, const std::string& inst) {
  const auto& v = value.storage();
  if (auto* o = std::get_if<HostValue::Object>(&v)) {
    // A proxy may only go to the app and instance it came from, because its handle means nothing
    // elsewhere.
    if ((*o)->app != app || (*o)->inst != inst) throw HostCallError(E_FAIL_HRESULT, "对象不属于当前 WPS 加载项");
    return {{"$h", (*o)->handle}};
  }
  if (std::holds_alternative<Omitted>(v)) return {{"$u", 1}};
  if (auto* l = std::get_if<HostList>(&v)) {
    auto out = nlohmann::json::array();
    // Encoded item by item, so a foreign proxy or a map nested in a list is refused too.
    for (const auto& item : *l) out.push_back(encode_argument(item, app, inst));
    return out;
  }
  if (std::holds_alternative<HostMap>(v) || std::holds_alternative<BoundMethod>(v) ||
      std::holds_alternative<MethodMarker>(v)) {
    throw WrongForm(std::string("不能传给 WPS 的参数类型：") + kind_name(v));
  }
  return value.to_plain();
}

HostList place_named_arguments(const std::string& app, const std::string& method, HostList positional,
                               const NamedArgs& named) {
  // Without named arguments, the positional list passes through unchanged, even for methods
  // missing from the table.
  if (named.empty()) return positional;
  const NamedOrder* row = nullptr;
  for (const auto& entry : named_order_table()) {
    if (entry.app == app && entry.method == method) row = &entry;
  }
  // The refusal lists the names sorted and quoted: Up and Down give "['Down', 'Up']".
  if (!row) {
    std::vector<std::string> names;
    for (const auto& [name, value] : named) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string listed = "[";
    for (std::size_t i = 0; i < names.size(); ++i) listed += (i ? ", '" : "'") + names[i] + "'";
    listed += "]";
    throw WrongForm(method + " 在 Mac 上不支持关键字参数：" + listed);
  }
  for (const auto& [name, value] : named) {
    auto it = std::find_if(row->names.begin(), row->names.end(), [&](const char* n) { return name == n; });
    if (it == row->names.end()) throw WrongForm(method + " 没有参数 " + name);
    auto position = static_cast<std::size_t>(it - row->names.begin());
    while (positional.size() <= position) positional.push_back(Omitted{});
    positional[position] = value;
  }
  return positional;
}

HostValue call_fn(const HostValue& object, const std::string& name, HostList args, double timeout) {
  const auto& handle = object.as_object();
  auto encoded = nlohmann::json::array();
  // The target object itself goes first, as {"$h": n}, followed by the caller's arguments.
  encoded.push_back(encode_argument(object, handle->app, handle->inst));
  for (const auto& arg : args) encoded.push_back(encode_argument(arg, handle->app, handle->inst));
  // Sent as a one-op batch through run() with the caller's timeout rather than the bridge's call
  // timeout.
  auto values = handle->bridge->run(handle->app, handle->inst, nlohmann::json::array({{{"op", "fn"}, {"name", name}, {"args", encoded}}}),
                                    timeout);
  // Batch function results are plain values all the way down.
  return values.empty() ? HostValue() : values.front();
}

HostValue handed_back(const HostValue& channel, const nlohmann::json& marker) {
  const auto& origin = channel.as_object();
  // A marker that is not an object, or has no "$h", reads as -1 and is refused. Handle 0 passes,
  // and its destructor never releases it.
  auto handle = marker.is_object() ? marker.value("$h", std::int64_t{-1}) : std::int64_t{-1};
  if (handle < 0) throw HostCallError(E_FAIL_HRESULT, "WPS 加载项没有交回对象");
  // The new handle carries the channel's bridge, app and inst, so it can be used on that channel
  // and is released there.
  return HostValue(HostValue::Object(new HostHandle{origin->bridge, origin->app, origin->inst, handle}));
}

}  // namespace mwk::wps_bridge
