#pragma once
// The static front end: files below one directory ("dist"), by the
// percent-decoded request path. A directory serves its "index.html"; a
// directory path without its final "/" is redirected (307) to the path with
// it. GET and HEAD only (405 otherwise); 404 for anything missing.
//
// Nothing outside the directory is ever served: ".." segments and NUL bytes
// are refused, and the resolved path (symbolic links followed) must lie
// inside the resolved directory.

#include "qarno-core/src/http/router.hpp"

#include <filesystem>
#include <string_view>

namespace qarno::core::http {

// The handler serving files below `root` (resolved on every request, so the
// directory may appear after start-up).
Handler serve_dir(std::filesystem::path root);

// The content type of a file name by its extension
// ("application/octet-stream" for unknown ones).
std::string_view content_type_for(std::string_view file_name);

}  // namespace qarno::core::http
