/*
 * Sets up a real SQLite store for core tests and simple in-memory devices to put in it. TestStore
 * opens a file-backed connection, runs the core migrations on it, and builds the repositories over
 * that same connection. Its raw and set_raw methods bypass the repositories and touch qarno_state
 * rows directly, so a test can inspect or plant stored text. TestAttribute and TestDevice return
 * fixed values through the model interfaces, and make_device builds a device from (iid, default)
 * pairs.
 */
#pragma once
// Helpers shared by the state machine and registry tests: a real store in a
// private directory, test devices, and a stand-in for the integration that
// executes commands, driven by a policy the test sets.

#include "qarno-core/src/eventbus.hpp"
#include "qarno-core/tests/support/fake_integration.hpp"
#include "qarno-core/src/model/device/device.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "tests/support/temp_dir.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarno::core::testing {

// A migrated SQLite store in its own file, as the hub uses it: in a private
// directory, or in `dir` (which must outlive the store).
class TestStore {
 public:
  TestStore() : TestStore(std::filesystem::path{}) {}
  // This initializer may use dir_.path() only because dir_ is declared before file_ and so is
  // constructed first. When a caller passes a directory, the private TempDir is still created but
  // left unused.
  explicit TestStore(const std::filesystem::path& dir) : file_((dir.empty() ? dir_.path() : dir) / "data.db") {
    auto conn = repository::db::connect_file(file_, repository::db::OpenMode::ReadWriteCreate);
    // A failed open or migration throws, so a TestStore that exists always has a migrated
    // connection and repositories.
    if (!conn) throw std::runtime_error("cannot open the test store");
    conn_ = std::move(*conn);
    repository::migration::MigrationsCell cell(repository::migration::core_migrations());
    ::testing::internal::CaptureStdout();  // the migration runner reports on stdout
    auto up = repository::migration::migrator_up(*conn_, cell);
    ::testing::internal::GetCapturedStdout();
    if (!up) throw std::runtime_error("cannot migrate the test store");
    // The repositories share conn_, so raw and set_raw see the same rows they write.
    repos_ = repository::repository::make_repositories(*conn_);
  }

  const repository::repository::Repositories& repositories() const { return repos_; }
  const std::filesystem::path& file() const { return file_; }
  const repository::repository::QarnoStateRepository& state() const { return repos_->qarno_state_repository; }

  // The stored value text of `key`, or none.
  std::optional<std::string> raw(const std::string& key) const {
    // Each call takes its own lease from the connection and holds it only for this one query.
    auto lease = conn_->acquire();
    SQLite::Statement q(lease->db(), "SELECT value FROM qarno_state WHERE key = ?");
    q.bind(1, key);
    // A missing key gives nullopt. A stored empty string gives an empty string, so the two cases
    // stay distinct.
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }
  // This is an upsert. A new row gets the fixed update_time, while an existing row keeps its
  // update_time and has only its value replaced.
  void set_raw(const std::string& key, const std::string& value_text) const {
    auto lease = conn_->acquire();
    SQLite::Statement q(lease->db(),
                        "INSERT INTO qarno_state (key, value, update_time) VALUES (?, ?, '2020-01-01 00:00:00') "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    q.bind(1, key);
    q.bind(2, value_text);
    q.exec();
  }

 private:
  qarno::testing::TempDir dir_;
  std::filesystem::path file_;
  // This is optional only because the connection is assigned in the constructor body, after
  // connect_file succeeds.
  std::optional<repository::db::DbConnection> conn_;
  repository::repository::Repositories repos_;
};

// A readable and writable PowerState attribute unless told otherwise.
class TestAttribute : public model::attribute::Attribute {
 public:
  using Access = std::vector<model::attribute::AttributeAccess>;
  explicit TestAttribute(std::string iid, nlohmann::json default_value = nullptr,
                         model::attribute::AttributeType type = model::attribute::AttributeType::PowerState,
                         Access access = {model::attribute::AttributeAccess::Read,
                                          model::attribute::AttributeAccess::Write})
      : iid_(std::move(iid)), default_(std::move(default_value)), type_(type), access_(std::move(access)) {}
  const std::string& iid() const override { return iid_; }
  model::attribute::AttributeType attr_type() const override { return type_; }
  nlohmann::json default_value() const override { return default_; }
  const std::vector<model::attribute::AttributeAccess>& access() const override { return access_; }

 private:
  std::string iid_;
  nlohmann::json default_;
  model::attribute::AttributeType type_;
  Access access_;
};

// A Lightbulb without a name unless told otherwise.
class TestDevice : public model::device::Device {
 public:
  TestDevice(std::string did, std::vector<model::attribute::AttributePtr> attrs,
             model::device::DeviceType type = model::device::DeviceType::Kind::Lightbulb, std::string name = {})
      : did_(std::move(did)), attrs_(std::move(attrs)), type_(std::move(type)) {
    info_.name = std::move(name);
  }
  model::device::DeviceType device_type() const override { return type_; }
  const std::string& did() const override { return did_; }
  const model::device::DeviceInfo& info() const override { return info_; }
  // This is a linear search in list order, so with duplicate iids the first one wins. An unknown
  // iid gives nullptr.
  model::attribute::AttributePtr get_attribute(std::string_view iid) const override {
    for (auto& a : attrs_)
      if (a->iid() == iid) return a;
    return nullptr;
  }
  std::vector<model::service::ServiceInstance> services() const override { return {}; }
  std::vector<model::attribute::AttributePtr> attributes() const override { return attrs_; }
  std::string_view domain() const override { return "mijia"; }

 private:
  std::string did_;
  std::vector<model::attribute::AttributePtr> attrs_;
  model::device::DeviceType type_;
  model::device::DeviceInfo info_;
};

// Every attribute gets the TestAttribute defaults: PowerState, readable and writable. The device
// is an unnamed Lightbulb. For example, {{"on", false}} gives one attribute "on" whose
// default_value is false.
inline model::device::DevicePtr make_device(const std::string& did, std::vector<std::pair<std::string, nlohmann::json>> attrs) {
  std::vector<model::attribute::AttributePtr> list;
  for (auto& [iid, def] : attrs) list.push_back(std::make_shared<TestAttribute>(iid, def));
  return std::make_shared<TestDevice>(did, std::move(list));
}

}  // namespace qarno::core::testing
