#pragma once
// MIoT specifications, the manufacturer table and the mapping rule of a
// device's URN. Both downloads are kept for 14 days in files of the Mi Home
// store ("spec/<URN>.json", "manufacturer/.json"), each a compact JSON
// object {"raw": <body text>, "expire_at": <seconds since the epoch>}.
//
// Only an answer with a 2xx status whose body reads as what it should be
// (a specification instance, a JSON object) is cached, so an error page
// never blocks a device for the cache's lifetime; a refused answer is
// retried on the next call.
//
// One per process, shared by handle between the MIoT client and the
// management API. It keeps nothing in memory between calls (every call reads
// its file again) and takes no lock: two calls for one URN may both
// download, and the later write stays (writes replace files atomically).

#include "integration/qarno-mijia/src/cert/miot_storage.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/spec/mapping_model.hpp"
#include "integration/qarno-mijia/src/spec/types.hpp"
#include "qarno-core/src/http/client/client.hpp"
#include "qarno-repository/src/db.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qarno::mijia::spec {

// 14 days.
inline constexpr std::uint64_t kCacheLifetimeSeconds = 1'209'600;

struct CachedRaw {
  std::string raw;
  std::uint64_t expire_at = 0;

  // Stale strictly after `expire_at`: at that very second it is fresh.
  bool is_expired(std::int64_t now) const { return now < 0 || static_cast<std::uint64_t>(now) > expire_at; }

  // {"raw":..,"expire_at":..}, compact, in this order.
  std::string to_json_text() const;
  // Both members required; "expire_at" an unsigned integer. The error is
  // the parser's or decoder's text.
  static tl::expected<CachedRaw, std::string> from_json_text(std::string_view text);
};

// The cache file name of a URN: "[A-Za-z0-9._-]" kept, every other byte
// (":" above all, but also "/", "\", NUL) as "_", then ".json".
std::string spec_cache_file_name(std::string_view urn);

class MiotSpec {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;
  // Seconds since the Unix epoch.
  using Clock = std::function<std::int64_t()>;

  struct Hosts {
    std::string spec_host;          // MIoT specification service (HTTPS), optionally with ":port"
    std::string manufacturer_host;  // content server of the manufacturer table (HTTPS)
  };

  // `hosts` from `[mijia]` when absent; `clock` the system clock when empty.
  static std::shared_ptr<MiotSpec> create(qarno::repository::db::DbConnection db,
                                          std::shared_ptr<const core::http::client::HttpClient> http,
                                          cert::FileMiotStorage storage, std::optional<Hosts> hosts = std::nullopt,
                                          Clock clock = {});

  // The entry of that file: the file store's error, or `JsonParseError`.
  Result<CachedRaw> load_cached_raw(std::string path) const;
  // Writes {"raw": raw, "expire_at": now + lifetime}.
  Result<void> save_cached_raw(std::string path, std::string raw, std::uint64_t lifetime) const;

  // The manufacturer table (a JSON object keyed by the first part of device
  // model names).
  Result<Json> get_manufacturer() const;
  // The specification instance of a URN.
  Result<SpecInfo> get_instance(std::string urn) const;
  // The mapping rule of a URN: an enabled rule of method "model" for its
  // model part, else one of method "device" for its short type.
  Result<spec::DeviceMappingModel> load_device_level_mapping_for_urn(std::string urn) const;

  const cert::FileMiotStorage& storage() const { return storage_; }

 private:
  MiotSpec(qarno::repository::db::DbConnection db, std::shared_ptr<const core::http::client::HttpClient> http,
           cert::FileMiotStorage storage, Hosts hosts, Clock clock);
  std::int64_t now() const;
  // GET of the URL: status and body text (decoded by the charset of the
  // Content-Type, UTF-8 when none), or `HttpError`.
  Result<std::pair<unsigned, std::string>> download(std::string url) const;

  qarno::repository::db::DbConnection db_;
  std::shared_ptr<const core::http::client::HttpClient> http_client_;
  cert::FileMiotStorage storage_;
  Hosts hosts_;
  Clock clock_;
};

}  // namespace qarno::mijia::spec
