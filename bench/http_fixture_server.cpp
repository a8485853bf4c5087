// A load target for wrk (scripts/bench-http): the management API served
// in-process on 127.0.0.1 over a temporary store with 10 areas and 100
// fixture devices (two attributes each, half of them assigned to an area),
// plus a 4 KiB static file. Prints "listening on <port>" and serves until it
// is killed. Usage: qarno-http-fixture-server <port> <work dir>

#include "qarno-common/src/process.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "qarno-server/src/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace qarno::core::model;

// A fixed attribute: the iid and type come from the constructor, every instance claims read, write
// and notify access and SyncWrite mode, and every instance returns the same extra_data object.
class BenchAttribute final : public attribute::Attribute {
 public:
  BenchAttribute(std::string iid, attribute::AttributeType type) : iid_(std::move(iid)), type_(type) {}
  const std::string& iid() const override { return iid_; }
  attribute::AttributeType attr_type() const override { return type_; }
  nlohmann::json extra_data() const override { return {{"siid", 2}, {"piid", 1}}; }
  std::optional<nlohmann::json> max_value() const override {
    // Only Brightness has a maximum (100); PowerState and any other type return an empty optional.
    return type_ == attribute::AttributeType::Brightness ? std::optional(nlohmann::json(100)) : std::nullopt;
  }
  const std::vector<attribute::AttributeAccess>& access() const override {
    // A function-local static built once and shared by every instance, so the returned reference
    // stays valid whatever attribute it came from.
    static const std::vector<attribute::AttributeAccess> all = {
        attribute::AttributeAccess::Read, attribute::AttributeAccess::Write, attribute::AttributeAccess::Notify};
    return all;
  }
  attribute::AttributeValueMode value_mode() const override { return attribute::AttributeValueMode::SyncWrite; }

 private:
  std::string iid_;
  attribute::AttributeType type_;
};

class BenchDevice final : public device::Device {
 public:
  // A light with two attributes whose iids are the did plus a suffix: did "mijia.100003" gives
  // "mijia.100003.attr.2.1" (power state) and "mijia.100003.attr.2.2" (brightness). The serial
  // number repeats the did.
  BenchDevice(std::string did, std::string name) : did_(std::move(did)) {
    info_.name = std::move(name);
    info_.manufacturer = "Xiaomi";
    info_.model = "yeelink.light.lamp4";
    info_.serial_number = did_;
    attrs_ = {std::make_shared<BenchAttribute>(did_ + ".attr.2.1", attribute::AttributeType::PowerState),
              std::make_shared<BenchAttribute>(did_ + ".attr.2.2", attribute::AttributeType::Brightness)};
  }
  device::DeviceType device_type() const override { return device::DeviceType::Kind::Lightbulb; }
  const std::string& did() const override { return did_; }
  const device::DeviceInfo& info() const override { return info_; }
  attribute::AttributePtr get_attribute(std::string_view iid) const override {
    // Linear search over the two attributes; an unknown iid yields nullptr.
    for (const auto& a : attrs_)
      if (a->iid() == iid) return a;
    return nullptr;
  }
  std::vector<service::ServiceInstance> services() const override {
    // One service holding the same shared attribute pointers that attributes() returns.
    return {service::ServiceInstance{"light", attrs_, service::ServiceType::Lightbulb}};
  }
  std::vector<attribute::AttributePtr> attributes() const override { return attrs_; }
  std::string_view domain() const override { return "mijia"; }

 private:
  std::string did_;
  device::DeviceInfo info_;
  std::vector<attribute::AttributePtr> attrs_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qarno-http-fixture-server <port> <work dir>\n";
    return 2;
  }
  qarno::common::tune_allocator();  // as the hub does
  const std::string port = argv[1];
  const std::filesystem::path dir = argv[2];
  std::filesystem::create_directories(dir / "dist");
  // The directory becomes current only after dist exists under it, so the relative
  // "dist/index.html" below lands inside the work dir.
  std::filesystem::current_path(dir);
  {
    // The enclosing block closes the stream, flushing the file before anything is served.
    std::ofstream page("dist/index.html");
    for (int i = 0; i < 64; ++i) page << std::string(63, 'a' + i % 26) << '\n';
  }

  auto conn = qarno::repository::db::connect_file(dir / "bench.db", qarno::repository::db::OpenMode::ReadWriteCreate,
                                                  qarno::repository::repository::store_pool_options());
  // A store that fails to open or migrate ends the process with status 1 and no message.
  if (!conn) return 1;
  qarno::repository::migration::MigrationsCell cell(qarno::repository::migration::core_migrations());
  if (!qarno::repository::migration::migrator_up(*conn, cell)) return 1;
  auto repos = qarno::repository::repository::make_repositories(*conn);
  const auto& areas = repos->qarno_area_repository;
  std::vector<std::int64_t> area_ids;
  // Ten areas, "Area 0" to "Area 9", each with one alias; their ids are kept for the device
  // assignments below, and any failed create exits with 1.
  for (int i = 0; i < 10; ++i) {
    auto a = areas.create_area("Area " + std::to_string(i), std::nullopt,
                               std::vector<std::string>{"alias " + std::to_string(i)}, "1");
    if (!a) return 1;
    area_ids.push_back(a->id);
  }

  asio::io_context io;
  auto bus = qarno::core::eventbus::Eventbus::create();
  auto sm = qarno::core::state::StateMachine::create(io.get_executor(), bus,
                                                      qarno::repository::repository::QarnoStateRepository(*conn),
                                                      std::chrono::milliseconds(1));
  auto dm = qarno::core::device_manager::DeviceManager::create(repos, bus, sm);
  auto ctx = qarno::core::context::CoreContext::create(repos, bus, dm, sm, nullptr);
  std::vector<std::thread> threads;
  // The guard keeps run() from returning while io has no work, so both threads stay alive until
  // the process is killed.
  auto work = asio::make_work_guard(io);
  // The threads must already be running io here, because each registration below blocks on get()
  // until io completes it; with no thread running io the first get() would never return.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  for (int i = 0; i < 100; ++i) {
    const std::string did = "mijia." + std::to_string(100000 + i);
    // Registrations run one at a time: main waits for each to finish before spawning the next.
    asio::co_spawn(io, dm.register_form_entity(std::make_shared<BenchDevice>(did, "Lamp " + std::to_string(i))),
                   asio::use_future)
        .get();
    // Only even devices get an area, chosen by i % 10: device 0 goes to area_ids[0], 2 to [2], 10
    // back to [0]. So 50 devices are assigned, ten to each of five areas, and the other five areas
    // stay empty; failures are ignored.
    if (i % 2 == 0) (void)areas.set_device_area(did, area_ids[static_cast<std::size_t>(i) % area_ids.size()]);
  }

  // The listener is bound on a running io thread and awaited like the registrations; on failure
  // its error text is printed and the process exits with 1.
  auto listener = asio::co_spawn(io, qarno::server::http::bind_listener("127.0.0.1:" + port), asio::use_future).get();
  if (!listener) {
    std::cerr << listener.error().to_string() << "\n";
    return 1;
  }
  auto state = std::make_shared<const qarno::core::http::GlobalHttpState>(qarno::core::http::GlobalHttpState{ctx});
  auto router = std::make_shared<const qarno::core::http::Router>(qarno::core::http::get_merged_routes(state, {}));
  // The printed port is the one the listener reports, not the argument text.
  std::printf("listening on %u\n", listener->port());
  // stdout to a pipe is fully buffered, so without this flush a reader waiting for the line would
  // not see it.
  std::fflush(stdout);
  // This token is never cancelled and the guard is never reset, so serve keeps running and the
  // joins below block until the process is killed.
  qarno::common::CancellationToken never;
  asio::co_spawn(io, qarno::server::http::serve(std::move(*listener), router, never), asio::detached);
  for (auto& t : threads) t.join();
  return 0;
}
