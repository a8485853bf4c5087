#pragma once
// The packed form of the embedded mapping files, generated at build time by
// qarno-hap-embed (integration/qarno-hap/tools). Only asset.cpp reads it.

#include <cstddef>

namespace qarno::hap::asset_table {

struct PackedFile {
  const char* path;             // relative path, UTF-8
  const unsigned char* packed;  // raw DEFLATE stream
  std::size_t packed_size;
  std::size_t plain_size;
};

// Sorted by path in byte order.
extern const PackedFile kFiles[];
extern const std::size_t kFileCount;

}  // namespace qarno::hap::asset_table
