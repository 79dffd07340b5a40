/*
 * Keeps the bound methods in two maps: by_id_ turns a numeric id into a qualified name, and
 * by_name_ turns that name into its handler. A call therefore ends in a name lookup whichever way
 * it was addressed. Around the handler, call converts text to bytes on the way in and back on the
 * way out, and turns exceptions into rejections.
 */
#include "bridge/method_table.h"

#include "base/byte_text.h"

namespace tessaro::bridge {

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  // unsigned char keeps bytes above 0x7f from being sign-extended before the xor; the product
  // wraps modulo 2^32, as FNV-1a requires.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string qualified_name(std::string_view method) { return "main.App." + std::string(method); }

std::expected<CallRequest, std::string> decode_call_request(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::unexpected("request body must be a JSON object");
  CallRequest call;
  call.method = doc->value("method", json());
  // A fraction such as 1.5 is a number but not an integer, so it is refused here, as is a missing
  // method, which defaults to null.
  if (!call.method.is_string() && !call.method.is_number_unsigned() && !call.method.is_number_integer())
    return std::unexpected("method must be a numeric id or a qualified name");
  call.args = doc->value("args", json::array());
  if (!call.args.is_array()) return std::unexpected("args must be a list");
  json call_id = doc->value("callId", json(""));
  if (!call_id.is_string()) return std::unexpected("callId must be a string");
  call.call_id = call_id.get<std::string>();
  return call;
}

MethodTable::MethodTable() {
  // The shell's life-cycle hooks are bound to App but never callable from the interface.
  for (const char* n : {"ServiceStartup", "ServiceName", "ServiceShutdown", "ServeHTTP"})
    reserved_.insert(n);
}

void MethodTable::add(const std::string& name, Handler h) {
  // Dropped silently: neither the id nor the name is registered, so calling one ends as Unknown.
  if (reserved_.count(name)) return;
  std::string q = qualified_name(name);
  by_id_[fnv1a32(q)] = q;
  by_name_[q] = std::move(h);
}

CallOutcome MethodTable::call(const Ctx& ctx, const json& method, const json& args) const {
  std::string q;
  if (method.is_number_unsigned() || method.is_number_integer()) {
    auto id = method.get<int64_t>();
    // The range is checked before the narrowing cast; otherwise 4294967297 would wrap to 1 and
    // could reach another method.
    auto it = id >= 0 && id <= 0xffffffffLL ? by_id_.find(static_cast<uint32_t>(id)) : by_id_.end();
    if (it != by_id_.end()) q = it->second;
    else return {CallOutcome::Kind::Unknown, nullptr, format("unknown bound method id %d", {id})};
  } else if (method.is_string()) {
    q = method.get<std::string>();
  } else {
    return {CallOutcome::Kind::Unknown, nullptr, "bound method must be a name or an id"};
  }
  auto it = by_name_.find(q);
  if (it == by_name_.end()) return {CallOutcome::Kind::Unknown, nullptr, format("unknown bound method %q", {q})};
  // Methods see the bytes a path really holds; the page sees only text (base/byte_text.h).
  json sent = args;
  json_text_to_bytes(sent);
  CallOutcome out;
  try {
    // An exception must not leave this function, because on a dispatcher thread it would end the
    // process.
    out = it->second(ctx, sent);
  } catch (const std::exception& e) {
    out = {CallOutcome::Kind::Rejected, nullptr, format("%s: internal error: %s", {q, e.what()})};
  }
  json_bytes_to_text(out.result);
  // A rejection is read by a person, never handed back, so it may lose a byte.
  out.error = display_text(out.error);
  return out;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  for (auto& [n, h] : by_name_) out.push_back(n);
  return out;
}

std::optional<std::string> MethodTable::name_of(uint32_t id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessaro::bridge
