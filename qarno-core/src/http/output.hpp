#pragma once
// The envelope of every management API answer:
//   {"code":200,"data":...,"total":null,"msg":"success"}
// All four keys always, in this order; an absent data or total is null.
// Payload types are written through `to_json(OrderedJson&, const T&)`; a
// payload with a member `void write_json(json::JsonWriter&) const` (and lists
// of such) is streamed straight into the text instead, which hot list answers
// use. Both give the same bytes.

#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/json.hpp"
#include "qarno-core/src/http/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qarno::core::http::output {

// The payload that carries nothing; always written as null.
struct Unit {};
inline void to_json(qarno::common::OrderedJson& j, const Unit&) { j = nullptr; }

// The empty record, written as {}.
struct EmptyRecord {};
inline void to_json(qarno::common::OrderedJson& j, const EmptyRecord&) { j = qarno::common::OrderedJson::object(); }

template <class T>
struct ApiResp {
  std::int32_t code = 200;
  std::optional<T> data;
  std::optional<std::uint64_t> total;
  std::string msg;
};

// code -1, no data, no total.
ApiResp<Unit> with_err(std::string_view message);
// code 200 with a route's own message, no data, no total.
ApiResp<Unit> with_msg(std::string_view message);

template <class T>
ApiResp<T> failure(std::string_view message) {
  return ApiResp<T>{-1, std::nullopt, std::nullopt, std::string(message)};
}

template <class T>
ApiResp<T> success(T data, std::optional<std::uint64_t> total = std::nullopt) {
  return ApiResp<T>{200, std::move(data), total, "success"};
}

template <class T>
qarno::common::OrderedJson to_ordered_json(const ApiResp<T>& resp) {
  qarno::common::OrderedJson j = qarno::common::OrderedJson::object();
  j["code"] = resp.code;
  if (resp.data) {
    j["data"] = *resp.data;
  } else {
    j["data"] = nullptr;
  }
  if (resp.total) {
    j["total"] = *resp.total;
  } else {
    j["total"] = nullptr;
  }
  j["msg"] = resp.msg;
  return j;
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};

template <class T>
constexpr bool streamable() {
  if constexpr (std::is_same_v<T, Unit> || std::is_same_v<T, EmptyRecord>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return streamable<typename T::value_type>();
  } else {
    return requires(const T& v, json::JsonWriter& w) { v.write_json(w); };
  }
}

template <class T>
void write_payload(json::JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, Unit>) {
    w.null();
  } else if constexpr (std::is_same_v<T, EmptyRecord>) {
    w.begin_object().end_object();
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_payload(w, e);
    w.end_array();
  } else {
    v.write_json(w);
  }
}

}  // namespace detail

// 200 with "content-type: application/json" and the JSON text; when the
// writer refuses the envelope, 500 with the same content type and the
// writer's error text as the body.
Response json_response(tl::expected<std::string, json::JsonWriteError> text);

template <class T>
Response into_response(const ApiResp<T>& resp) {
  if constexpr (detail::streamable<T>()) {
    json::JsonWriter w;
    if constexpr (detail::IsVector<T>::value) {
      // Grows the buffer once rather than by doubling through large copies.
      if (resp.data) w.reserve(256 + resp.data->size() * 1024);
    }
    w.begin_object().key("code").integer(resp.code).key("data");
    if (resp.data) {
      detail::write_payload(w, *resp.data);
    } else {
      w.null();
    }
    w.key("total");
    if (resp.total) {
      w.unsigned_integer(*resp.total);
    } else {
      w.null();
    }
    w.key("msg").string(resp.msg).end_object();
    return json_response(std::move(w).finish());
  } else {
    return json_response(json::to_json_string(to_ordered_json(resp)));
  }
}

}  // namespace qarno::core::http::output
