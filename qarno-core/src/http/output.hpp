#pragma once
// The envelope of every management API answer:
//   {"code":200,"data":...,"total":null,"msg":"success"}
// All four keys always, in this order; an absent data or total is null.
// Payload types are written through `to_json(OrderedJson&, const T&)`.

#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/json.hpp"
#include "qarno-core/src/http/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// 200 with "content-type: application/json" and the JSON text; when the
// writer refuses the envelope, 500 with the same content type and the
// writer's error text as the body.
Response json_response(const tl::expected<std::string, json::JsonWriteError>& text);

template <class T>
Response into_response(const ApiResp<T>& resp) {
  return json_response(json::to_json_string(to_ordered_json(resp)));
}

}  // namespace qarno::core::http::output
