/*
 * Answers the bridge management requests by combining the bridge and accessory repositories
 * (rows), the BridgeControl functions (running bridges) and file storage (accessory model files).
 * A request on one bridge id first awaits that id's operation lock and keeps the guard as a local
 * until its co_return. The row check, the write and the stop or start therefore run as one step
 * for that id. A new bridge gets its identity here: a checked or drawn setup code, a fresh key
 * pair whose secret is wiped from the row after saving, and random device and setup ids. Listing
 * turns rows into items that carry only the public half of the key, plus a setup URI built from
 * the stored code.
 */
#include "integration/qarno-hap/src/api/bridge.hpp"

#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/storage/config.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace qarno::hap::api::bridge {
namespace {

namespace hap_bridge = db::entity::hap_bridge;
using core::http::output::with_err;
using core::http::output::with_msg;

constexpr std::string_view kLogTarget = "qarno_hap::api::bridge";

// Flags of the setup payload: the bridge is reached over IP.
constexpr std::uint8_t kSetupFlagIp = 2;

// The text names one below kLowestFixedPort, so with 21065 it reads "greater than 21064", which
// matches the rule that the port must be at least 21065.
std::string port_floor_text() { return "端口必须大于 " + std::to_string(kLowestFixedPort - 1); }

// A setup code the user gives: exactly eight ASCII digits and none of the
// codes HomeKit refuses (a controller would refuse to pair).
tl::expected<void, HapError> check_setup_code(std::string_view text) {
  // The length is counted in bytes, so any multi-byte character makes the code fail here, before
  // Pin parses the text and rejects the refused codes.
  if (text.size() != 8) return tl::unexpected(HapError::anyhow("pin_code length must be 8"));
  if (!types::pin::Pin::from_str(text)) return tl::unexpected(HapError::anyhow("pin code 格式错误"));
  return {};
}

// The stored setup code as the setup payload's number: an optional "+" and
// decimal digits; anything else, or a number beyond 64 bits, gives 0.
std::uint64_t setup_code_number(std::string_view text) {
  // Example: "+12345678" and "12345678" both give 12345678, while "1234 5678" or a lone "+" gives
  // 0. Digits beyond 2^64-1 make from_chars report out of range, which also ends in 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The public half of the stored key pair; nothing when the stored text is
// not the 128 hex digits it should be (the secret half never leaves).
std::string public_key_text(std::string_view keypair) {
  // The stored text is the seed followed by the public key, the order new_key_pair_text writes, so
  // only the second 64 characters are copied. Upper-case hex is lowered, and any non-hex character
  // empties the whole result.
  if (keypair.size() != 128) return {};
  std::string out(keypair.substr(64));
  for (char& c : out) {
    if (common::utils::hex_digit_value(c) < 0) return {};
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// 32 bytes from the OS CSPRNG as the secret key, followed by its public key,
// in lower-case hex.
tl::expected<std::string, HapError> new_key_pair_text() {
  // A failed generation becomes an unknown error carrying the crypto error's text. On success the
  // seed is written before the public key, the layout public_key_text slices.
  auto key = crypto::Ed25519KeyPair::generate(crypto::system_random());
  if (!key) {
    return tl::unexpected(HapError::unknown(WrappedError::of(std::string(crypto::to_string(key.error())))));
  }
  const auto seed = key->seed();
  std::string text = common::utils::to_hex(seed.span());
  text += common::utils::to_hex(key->public_key());
  return text;
}

// OPENSSL_cleanse overwrites the characters in a way the compiler may not drop as a dead store.
// Only then does clear reset the length.
void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// The guard lives until the delegated restart has finished, so the whole stop-and-start runs under
// the id's lock.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> restart(const AccessoryApiContext* ctx,
                                                                      std::int64_t bridge_id) {
  if (!ctx) co_return tl::unexpected(HapError::not_init());
  auto lock = co_await ctx->bridges.lock(bridge_id);
  co_return co_await ctx->bridges.restart(lock);
}

// Same locking as restart; forgetting the pairings and starting again both happen inside
// BridgeControl::reset.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> reset(const AccessoryApiContext* ctx,
                                                                    std::int64_t bridge_id) {
  if (!ctx) co_return tl::unexpected(HapError::not_init());
  auto lock = co_await ctx->bridges.lock(bridge_id);
  co_return co_await ctx->bridges.reset(lock);
}

boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> refresh_configuration(
    const AccessoryApiContext* ctx, std::int64_t bridge_id) {
  if (!ctx) co_return tl::unexpected(HapError::not_init());
  // The lock is taken although nothing here stops or starts the bridge, so the bump cannot
  // interleave with a restart, reset or update of the same id.
  auto lock = co_await ctx->bridges.lock(bridge_id);
  auto bumped = ctx->bump_configuration_number(bridge_id);
  if (!bumped) co_return tl::unexpected(bumped.error());
  co_return core::http::output::with_msg("已刷新配置号并广播 mDNS");
}

tl::expected<std::string, HapError> try_convert(const AccessoryApiContext* ctx,
                                                const request::TryConvertQuery& query) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  // Reads only, so no lock is taken and nothing is stored. An unknown did is answered with
  // device_not_found before the mapper runs.
  auto device = ctx->get_dev(query.did);
  if (!device) return tl::unexpected(HapError::device_not_found());
  auto model = ctx->mapper->convert(*device);
  if (!model) return tl::unexpected(model.error());
  auto text = mapper::parser::model::to_toml_string(*model, mapper::parser::model::TomlLayout::MultiLine);
  if (!text) return tl::unexpected(HapError::anyhow("model to toml 失败: " + text.error()));
  return std::move(*text);
}

std::string draw_setup_code(const types::setup::RandomFill& fill) {
  constexpr std::uint32_t kLow = 10000000;
  // kCount is 89999999, the number of codes from 10000000 to 99999998.
  constexpr std::uint32_t kCount = 99999998 - kLow + 1;
  // Draws at or above the largest multiple of kCount would favour the low
  // codes; they are drawn again.
  constexpr std::uint32_t kLimit = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / kCount * kCount);
  // With 2^32 = 4294967296, kLimit is 47 * 89999999 = 4229999953, so about 1.5% of draws are
  // repeated.
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    fill(bytes);
    // The four bytes are read little-endian; for example, bytes {5,0,0,0} give raw 5 and the code
    // "10000005".
    const std::uint32_t raw = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[3]} << 24;
    if (raw >= kLimit) continue;
    const std::string code = std::to_string(kLow + raw % kCount);
    types::pin::Pin::Digits digits{};
    // Each code has eight characters, because it lies between 10000000 and 99999998.
    for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = static_cast<std::uint8_t>(code[i] - '0');
    // A refused code goes back to a fresh draw, so the loop returns only an accepted code.
    if (!types::pin::is_refused_code(digits)) return code;
  }
}

tl::expected<ApiResp<Unit>, HapError> add_bridge(const AccessoryApiContext* ctx, const request::AddBridgeRequest& req) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  const auto& bridges = ctx->repository->bridge_repository;
  // Port 0 asks for an automatic port and skips both checks. A fixed port is compared with the
  // port of every stored row.
  if (req.port != 0) {
    if (req.port < kLowestFixedPort) return with_err(port_floor_text());
    // Only stored ports count: an automatic bridge's current port is picked
    // anew at its next start.
    auto ports = bridges.select_all_ports();
    if (!ports) return tl::unexpected(HapError::database(ports.error()));
    if (std::find(ports->begin(), ports->end(), req.port) != ports->end()) return with_err("端口已被占用");
  }

  hap_bridge::Model row;
  // An empty pin string counts as no pin, so a code is drawn instead.
  if (req.pin && !req.pin->empty()) {
    if (auto checked = check_setup_code(*req.pin); !checked) return tl::unexpected(checked.error());
    row.pin_code = *req.pin;
  } else {
    row.pin_code = draw_setup_code();
  }
  auto key_pair = new_key_pair_text();
  if (!key_pair) return tl::unexpected(key_pair.error());

  row.bridge_id = ctx->next_id();
  row.port = req.port;
  row.category = req.category;
  row.name = req.name;
  row.mac = storage::config::format_device_id(types::setup::rand_mac_addr());
  row.setup_id = types::setup::rand_setup_id();
  row.disabled = false;
  // The new row has no controllers: an empty pairings list, configuration number 0, and status
  // flag 1, whose bit 0 marks the bridge as not paired.
  row.pairings = "[]";
  row.device_ed25519_keypair = std::move(*key_pair);
  row.configuration_number = 0;
  row.status_flag = 1;
  row.max_peers = req.max_peers;
  row.create_at = ctx->now();
  row.update_at = ctx->now();
  auto saved = bridges.save(row);
  // The secret is wiped from the row whether or not the save succeeded, before either return.
  wipe(row.device_ed25519_keypair);
  if (!saved) return tl::unexpected(HapError::database(saved.error()));
  return with_msg("添加成功");
}

tl::expected<void, HapError> ensure_bridge_port_available(const AccessoryApiContext& ctx, std::int64_t bridge_id,
                                                          std::uint16_t port) {
  // Zero means automatic and is always allowed. Otherwise every row except the bridge's own is
  // checked: bridge 7 keeping its own port 21070 passes, but 21070 held by another bridge is
  // refused.
  if (port == 0) return {};
  if (port < kLowestFixedPort) return tl::unexpected(HapError::anyhow(port_floor_text()));
  auto rows = ctx.repository->bridge_repository.list();
  if (!rows) return tl::unexpected(HapError::anyhow(rows.error().to_string()));
  for (const auto& row : *rows) {
    if (row.bridge_id != bridge_id && row.port == port) return tl::unexpected(HapError::anyhow("端口已被占用"));
  }
  return {};
}

boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> update_bridge(const AccessoryApiContext* ctx,
                                                                           std::int64_t bridge_id,
                                                                           request::UpdateBridgeRequest req) {
  if (!ctx) co_return tl::unexpected(HapError::not_init());
  const auto& control = ctx->bridges;
  auto guard = co_await control.lock(bridge_id);
  const auto& bridges = ctx->repository->bridge_repository;

  auto stored = bridges.get_by_bridge_id(bridge_id);
  if (!stored) co_return tl::unexpected(HapError::database(stored.error()));
  if (!*stored) co_return tl::unexpected(HapError::anyhow("bridge not found"));

  db::repository::BridgeChanges changes;
  // Only a given port is checked and written; 0 passes the check and stores the automatic choice.
  if (req.port) {
    if (auto free = ensure_bridge_port_available(*ctx, bridge_id, *req.port); !free)
      co_return tl::unexpected(free.error());
    changes.port = req.port;
  }
  changes.name = std::move(req.name);
  // An empty pin is treated like an absent one and leaves the stored code.
  if (req.pin && !req.pin->empty()) {
    if (auto checked = check_setup_code(*req.pin); !checked) co_return tl::unexpected(checked.error());
    changes.pin_code = std::move(req.pin);
  }
  // A limit cannot be removed here: null leaves it.
  changes.max_peers = req.max_peers;
  changes.category = req.category;
  changes.disabled = req.disabled;
  changes.status_flag = req.status_flag;
  // Bit 0 set means "not paired": the bridge forgets its controllers.
  changes.clear_pairings = req.status_flag && (*req.status_flag & 1) != 0;
  changes.update_at = ctx->now();

  // Controllers to forget: the bridge stops before its row is cleared, so a
  // pairing a session of it is still writing lands before the clear or is
  // refused (its store takes none once it has stopped). A failure from here
  // on leaves it stopped.
  const bool stopped_first = changes.clear_pairings;
  if (stopped_first) co_await control.stop(guard);
  auto written = bridges.apply_changes(bridge_id, changes);
  if (!written) co_return tl::unexpected(HapError::database(written.error()));
  if (!*written) co_return tl::unexpected(HapError::anyhow("bridge not found"));

  // Without a pairing clear the bridge is stopped only after the row is written, so a failed write
  // leaves the running bridge untouched.
  if (!stopped_first) co_await control.stop(guard);
  if ((*written)->disabled) co_return with_msg("更新成功");
  // The written row is moved into start. A start failure is answered as a failure envelope, not a
  // HapError, because the row change is already stored.
  auto started = co_await control.start(guard, std::move(**written));
  if (!started) {
    const std::string text = started.error().to_string();
    QLOG_WARN(kLogTarget, "桥接更新后启动失败 bridge_id={}: {}", bridge_id, text);
    co_return with_err("更新已保存，但启动失败: " + text);
  }
  co_return with_msg("更新成功");
}

boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> delete_bridge(const AccessoryApiContext* ctx,
                                                                           std::int64_t bridge_id) {
  if (!ctx) co_return tl::unexpected(HapError::not_init());
  auto guard = co_await ctx->bridges.lock(bridge_id);
  const auto& repo = *ctx->repository;

  auto stored = repo.bridge_repository.get_by_bridge_id(bridge_id);
  if (!stored) co_return tl::unexpected(HapError::database(stored.error()));
  // The row is checked before stopping, so an unknown id stops nothing and deletes nothing.
  if (!*stored) co_return tl::unexpected(HapError::anyhow("bridge not found"));
  co_await ctx->bridges.stop(guard);

  auto accessories = repo.accessory_repository.get_by_bridge_id(bridge_id);
  if (!accessories) co_return tl::unexpected(HapError::database(accessories.error()));
  for (const auto& accessory : *accessories) {
    // A model file that is already gone is not an error. Any other removal failure returns before
    // a row is deleted, so a retry still finds the same accessories.
    auto removed = ctx->file_storage.remove_file(cons::file::format_accessory_model_filename(accessory.aid));
    if (!removed && removed.error().io_error() != std::errc::no_such_file_or_directory)
      co_return tl::unexpected(HapError::core(removed.error()));
  }
  // Accessory rows go before the bridge row; a failure between the two leaves a bridge row with no
  // accessories.
  if (auto deleted = repo.accessory_repository.delete_by_bridge_id(bridge_id); !deleted)
    co_return tl::unexpected(HapError::database(deleted.error()));
  if (auto deleted = repo.bridge_repository.delete_by_bridge_id(bridge_id); !deleted)
    co_return tl::unexpected(HapError::database(deleted.error()));
  co_return with_msg("删除成功");
}

response::BridgeListItem model_to_list_item(const AccessoryApiContext& ctx, const hap_bridge::Model& row,
                                            std::uint64_t accessory_count) {
  const auto category = db::types::bridge_category::hap_category_id(row.category);
  // When the running function is empty, or the id is not in the running map, listen_port shows 0
  // and server_running is false.
  const auto running = ctx.bridges.running ? ctx.bridges.running(row.bridge_id) : std::nullopt;
  response::BridgeListItem item;
  item.bridge_id = row.bridge_id;
  item.pin_code = row.pin_code;
  item.port = row.port;
  item.listen_port = running ? running->listen_port : 0;
  item.server_running = running && running->server_running;
  item.category = std::string(db::types::bridge_category::name(row.category));
  item.name = row.name;
  item.mac = row.mac;
  item.setup_id = row.setup_id;
  // The URI carries the stored setup id, the category's HAP id, the setup code as a number (0 when
  // it is unreadable) and the IP flag.
  item.setup_uri = types::setup::gen_homekit_setup_uri(
      types::setup::SetupPayload{row.setup_id, category, setup_code_number(row.pin_code), 0, 0, kSetupFlagIp});
  item.disabled = row.disabled;
  item.pairings = row.pairings;
  item.accessory_count = accessory_count;
  // The key-pair field gets only the public key's hex, or an empty string for a malformed stored
  // value.
  item.device_ed25519_keypair = public_key_text(row.device_ed25519_keypair);
  item.configuration_number = row.configuration_number;
  item.status_flag = row.status_flag;
  item.max_peers = row.max_peers;
  item.create_at = row.create_at;
  item.update_at = row.update_at;
  return item;
}

tl::expected<ApiResp<std::vector<response::BridgeListItem>>, HapError> list_bridge(const AccessoryApiContext* ctx) {
  if (!ctx) return tl::unexpected(HapError::not_init());
  const auto& repo = *ctx->repository;
  auto rows = repo.bridge_repository.list();
  if (!rows) return tl::unexpected(HapError::database(rows.error()));
  std::vector<response::BridgeListItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) {
    // One count query runs per bridge, and any failed count fails the whole list rather than
    // returning part of it.
    auto count = repo.accessory_repository.count_by_bridge_id(row.bridge_id);
    if (!count) return tl::unexpected(HapError::database(count.error()));
    items.push_back(model_to_list_item(*ctx, row, *count));
  }
  const auto total = items.size();
  return core::http::output::success(std::move(items), total);
}

}  // namespace qarno::hap::api::bridge
