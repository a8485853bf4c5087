#pragma once
// Replies of the Xiaomi cloud as the fake cloud sends them: homes with their
// rooms, device records, token replies, each in the wire form the client
// reads (every required key present).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::testing {

using CloudJson = nlohmann::json;

CloudJson room_json(std::int64_t id, const std::string& name, std::vector<std::string> dids = {});

struct HomeSpec {
  std::int64_t id = 0;
  std::string name;
  std::int64_t uid = 0;
  std::vector<std::string> dids;
  std::vector<CloudJson> rooms;
  std::optional<std::vector<std::string>> temp_dids;
  std::string address;
  double longitude = 0;
  double latitude = 0;
  std::int64_t city_id = 0;
};
CloudJson home_json(const HomeSpec& home);

// A device record with the given identity; everything else a plain default.
CloudJson device_json(const std::string& did, const std::string& name, const std::string& model = "xiaomi.light.v1");

// {"code":0,"message":"ok","result":<result>} as text.
std::string cloud_ok(const CloudJson& result);
// The home list reply.
std::string homes_reply(const std::vector<CloudJson>& homes);
// One device page.
std::string device_page_reply(const std::vector<CloudJson>& devices, bool has_more,
                              std::optional<std::string> next_start_did = std::nullopt);
// A token reply with these tokens.
std::string token_reply(const std::string& access, const std::string& refresh, int expires_in = 86400);

}  // namespace qarno::mijia::testing
