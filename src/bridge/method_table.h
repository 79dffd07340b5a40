#pragma once
// The bound methods of App: addressed by qualified name ("main.App." + name) or by the FNV-1a
// id of that name, called with a JSON array of arguments. A leading context parameter is
// supplied by the bridge and never sent. Count and type errors are found before the method
// runs; an error result rejects the call with its text.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "base/json_decode.h"

namespace tessaro::bridge {

uint32_t fnv1a32(std::string_view bytes);
std::string qualified_name(std::string_view method);

struct CallOutcome {
  enum class Kind { Ok, Rejected, TypeError, Unknown };
  Kind kind = Kind::Ok;
  json result;        // Ok: the result (null for none)
  std::string error;  // otherwise: the rejection text
  bool ok() const { return kind == Kind::Ok; }
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class... A>
struct DropFirst {
  using type = std::tuple<>;
};
template <class H, class... T>
struct DropFirst<H, T...> {
  using type = std::tuple<std::decay_t<T>...>;
};

template <class T>
json encode_result(const T& v) {
  return json(v);
}
// A missing optional record resolves with null.
template <class T>
json encode_result(const std::optional<T>& v) {
  return v ? encode_result(*v) : json(nullptr);
}

// A call as browser mode's HTTP transport receives it: {"method": id or name, "args": [...],
// "callId": "..."}; the body is at most the server's cap and nests at most kMaxJsonDepth.
struct CallRequest {
  json method;
  json args = json::array();
  std::string call_id;
};
// The call, or the text of the 400 answer.
std::expected<CallRequest, std::string> decode_call_request(std::string_view body);

class MethodTable {
 public:
  using Handler = std::function<CallOutcome(const Ctx&, const json&)>;

  MethodTable();

  template <class R, class C, class... A>
  void bind(const std::string& name, R (C::*fn)(A...), C* obj) {
    add(name, make_handler<R, A...>(name, [obj, fn](auto&&... a) -> R { return (obj->*fn)(std::forward<decltype(a)>(a)...); }));
  }
  template <class R, class C, class... A>
  void bind(const std::string& name, R (C::*fn)(A...) const, const C* obj) {
    add(name, make_handler<R, A...>(name, [obj, fn](auto&&... a) -> R { return (obj->*fn)(std::forward<decltype(a)>(a)...); }));
  }

  // `method` is the numeric id or the qualified name.
  CallOutcome call(const Ctx& ctx, const json& method, const json& args) const;
  // Qualified names of every callable method.
  std::vector<std::string> names() const;
  // The qualified name an id calls, if any.
  std::optional<std::string> name_of(uint32_t id) const;
  bool is_reserved(std::string_view name) const { return reserved_.count(std::string(name)) > 0; }

 private:
  void add(const std::string& name, Handler h);

  template <class R, class... A, class Fn>
  Handler make_handler(const std::string& name, Fn fn) {
    return [qname = qualified_name(name), fn](const Ctx& ctx, const json& args) -> CallOutcome {
      return invoke<R, A...>(qname, fn, ctx, args);
    };
  }

  template <class R, class... A, class Fn>
  static CallOutcome invoke(const std::string& qname, const Fn& fn, const Ctx& ctx, const json& args) {
    using First = std::tuple_element_t<0, std::tuple<A..., void>>;
    constexpr bool takes_ctx = std::is_same_v<std::decay_t<First>, Ctx>;
    if constexpr (takes_ctx) {
      return invoke_sent<R>(qname, [&](auto&&... sent) -> R { return fn(ctx, std::forward<decltype(sent)>(sent)...); },
                            args, typename DropFirst<A...>::type{});
    } else {
      return invoke_sent<R>(qname, fn, args, std::tuple<std::decay_t<A>...>{});
    }
  }


  template <class R, class Fn, class... S>
  static CallOutcome invoke_sent(const std::string& qname, const Fn& fn, const json& args, std::tuple<S...> values) {
    CallOutcome out;
    if (!args.is_array() && !args.is_null()) {
      out.kind = CallOutcome::Kind::TypeError;
      out.error = format("%s: arguments must be a list", {qname});
      return out;
    }
    size_t got = args.is_array() ? args.size() : 0;
    if (got != sizeof...(S)) {
      out.kind = CallOutcome::Kind::TypeError;
      out.error = format("%s: expected %d arguments, got %d", {qname, sizeof...(S), got});
      return out;
    }
    std::optional<Error> bad;
    size_t bad_index = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((bad ? void() : [&] {
         if (auto r = decode(args[I], std::get<I>(values)); !r) {
           bad = r.error();
           bad_index = I;
         }
       }()), ...);
    }(std::index_sequence_for<S...>{});
    if (bad) {
      out.kind = CallOutcome::Kind::TypeError;
      out.error = format("%s: argument %d: %v", {qname, bad_index + 1, *bad});
      return out;
    }
    return std::apply([&](auto&... v) { return finish<R>(fn, v...); }, values);
  }

  template <class R, class Fn, class... V>
  static CallOutcome finish(const Fn& fn, V&... v) {
    CallOutcome out;
    if constexpr (std::is_void_v<R>) {
      fn(v...);
    } else if constexpr (is_result<R>::value) {
      R r = fn(v...);
      if (!r) {
        out.kind = CallOutcome::Kind::Rejected;
        out.error = r.error().text();
        return out;
      }
      if constexpr (!std::is_void_v<typename R::value_type>) out.result = encode_result(*r);
    } else {
      out.result = encode_result(fn(v...));
    }
    return out;
  }

  std::map<std::string, Handler> by_name_;
  std::map<uint32_t, std::string> by_id_;
  std::set<std::string> reserved_;
};

}  // namespace tessaro::bridge
