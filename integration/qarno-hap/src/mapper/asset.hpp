#pragma once
// The read-only files compiled into the program: the mapping tables
// (mapping.toml) and one service template per supported device type
// (services/<device type>.toml).

#include <optional>
#include <string_view>

namespace qarno::hap {

class Asset {
 public:
  // The plain bytes of the file at `path`, or nothing when there is none.
  // A backslash in `path` counts as a slash; otherwise the path must match
  // byte for byte (case matters, no trimming). A file is inflated on its
  // first lookup and kept for the life of the process, so the view stays
  // valid forever and later lookups hand out the same bytes. Safe to call
  // from any thread; concurrent first lookups inflate once.
  static std::optional<std::string_view> get(std::string_view path);
};

}  // namespace qarno::hap
