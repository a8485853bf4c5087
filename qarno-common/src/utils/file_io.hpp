#pragma once
// Whole-file reads and writes that report the operating system's error code
// (std::fstream loses it).
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qarno::common::utils {

// The whole content of a file. Fails with the system error of open or read
// (EISDIR for a directory).
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `content` (mode 0666 less the
// umask). A failure may leave a partly written file behind.
tl::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qarno::common::utils
