// hap-hub-fixture: puts one HomeKit bridge with its accessories into the
// store of a hub's data directory, as the management API would, for process
// tests and benchmarks that then start build/bin/qarno on that directory.
// The store must exist already (the hub creates it on its first start).
//
//   hap-hub-fixture <data_path> <port> <accessory>...
//     <accessory>: virtual:<Kind>[*<count>]   a virtual accessory of Kind
//                                             (Lightbulb, Outlet, Fan, ...)
//
// Prints one JSON line: {"bridge", "port", "pin" ("XXX-XX-XXX"),
// "device_id", "public_key", "accessories": [{"aid", "device_id", "kind"}]}.

#include "integration/qarno-hap/src/api/accessory.hpp"
#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "integration/qarno-hap/tests/harness/hub_fixture.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/snowflake.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <string>

namespace {

using nlohmann::json;
namespace fixture = qarno::hap::test;

int fail(const std::string& message) {
  std::cerr << "hap-hub-fixture: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) return fail("usage: hap-hub-fixture <data_path> <port> virtual:<Kind>[*<count>]...");
  const std::filesystem::path data_path = argv[1];
  const int port = std::stoi(argv[2]);
  if (port < 0 || port > 65535) return fail("port out of range");

  auto conn = qarno::repository::db::connect_file(data_path / "db" / "data.db",
                                                  qarno::repository::db::OpenMode::ReadWrite);
  if (!conn) return fail("cannot open the store: " + conn.error().to_string());
  const auto repository = qarno::hap::db::make_hap_repository(*conn);
  const qarno::core::component::FileStorage files(data_path.string(), "hap");

  auto row = fixture::new_bridge_row(qarno::repository::snowflake::next_id(), static_cast<std::uint16_t>(port),
                                     "Qarno Test Bridge");
  if (!repository->bridge_repository.save(row)) return fail("cannot save the bridge row");

  json accessories = json::array();
  for (int i = 3; i < argc; ++i) {
    std::string spec = argv[i];
    if (spec.rfind("virtual:", 0) != 0) return fail("unknown accessory " + spec);
    spec.erase(0, 8);
    int count = 1;
    if (auto star = spec.find('*'); star != std::string::npos) {
      count = std::stoi(spec.substr(star + 1));
      spec.erase(star);
    }
    auto kind = qarno::hap::api::accessory::parse_virtual_device_type(spec);
    if (!kind) return fail(kind.error().to_string());
    for (int n = 0; n < count; ++n) {
      const std::int64_t aid = qarno::repository::snowflake::next_id();
      fixture::add_accessory(repository, files, row.bridge_id, aid, "0", fixture::virtual_model(*kind, aid));
      accessories.push_back({{"aid", std::to_string(aid)}, {"device_id", "hap.virtual." + std::to_string(aid)},
                             {"kind", spec}});
    }
  }

  std::cout << json{{"bridge", std::to_string(row.bridge_id)},
                    {"port", port},
                    {"pin", qarno::hap::types::pin::Pin::from_str(row.pin_code).value().to_string()},
                    {"device_id", row.mac},
                    {"public_key", fixture::public_key_hex(row)},
                    {"accessories", accessories}}
                   .dump()
            << std::endl;
  return 0;
} catch (const std::exception& e) {
  return fail(e.what());
}
