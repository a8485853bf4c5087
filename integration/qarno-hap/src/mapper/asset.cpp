#include "integration/qarno-hap/src/mapper/asset.hpp"

#include "integration/qarno-hap/src/mapper/asset_table.hpp"
#include "qarno-common/src/log.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace qarno::hap {
namespace {

constexpr const char* kAssetLogTarget = "qarno_hap::asset";

// One slot per packed file: its plain bytes once inflated. The once_flag of
// a slot guards only that slot, so first lookups of different files do not
// wait for each other.
struct Slot {
  std::once_flag once;
  std::optional<std::string> plain;
};

Slot* slots() {
  static const std::unique_ptr<Slot[]> all(new Slot[asset_table::kFileCount]);
  return all.get();
}

std::optional<std::string> inflate_raw(const asset_table::PackedFile& file) {
  std::string out(file.plain_size, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(file.packed);
  zs.avail_in = static_cast<uInt>(file.packed_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  bool ok = rc == Z_STREAM_END && zs.total_out == file.plain_size;
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string_view> Asset::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');

  const asset_table::PackedFile* begin = asset_table::kFiles;
  const asset_table::PackedFile* end = begin + asset_table::kFileCount;
  const auto* it = std::lower_bound(begin, end, key, [](const asset_table::PackedFile& f, const std::string& k) {
    return std::string_view(f.path) < std::string_view(k);
  });
  if (it == end || std::string_view(it->path) != key) return std::nullopt;

  Slot& slot = slots()[it - begin];
  std::call_once(slot.once, [&] {
    slot.plain = inflate_raw(*it);
    // The streams are made by the build from the shipped files; a failure
    // here means a broken build, and the file is then reported as absent.
    if (!slot.plain) QLOG_ERROR(kAssetLogTarget, "embedded file {} does not inflate", it->path);
  });
  if (!slot.plain) return std::nullopt;
  return std::string_view(*slot.plain);
}

}  // namespace qarno::hap
