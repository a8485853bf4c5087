#pragma once
// Fixtures of the /api/mijia tests: stored device rows, running device
// entities and raw SQL on a store.

#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-core/src/http/request.hpp"
#include "qarno-repository/src/db.hpp"

#include <memory>
#include <string>

namespace qarno::mijia::testing {

qarno::common::time::UtcTime at(const char* rfc3339);

// A device row of gateway "g1", room 7, home 12, enabled false, every
// optional column filled.
db::entity::miot_device::Model device_row(std::string did, std::int64_t id);

// A running entity "mijia.<did>" served by `gateway` with no services.
std::shared_ptr<device::MiotDeviceEntity> running_device(const std::string& did, const std::string& gateway,
                                                         const std::string& name);

// A request carrying `body` as JSON.
core::http::Request json_request(std::string body);

void exec_sql(const qarno::repository::db::DbConnection& conn, const std::string& sql);

// The compact text of a record written through its `to_json`.
template <class T>
std::string json_text(const T& v) {
  qarno::common::OrderedJson j = v;
  return j.dump();
}

}  // namespace qarno::mijia::testing
