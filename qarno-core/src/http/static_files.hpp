#pragma once
// The static front end: files below one directory ("dist"), by the
// percent-decoded request path. A directory serves its "index.html"; a
// directory path without its final "/" is redirected (307) to the path with
// it. GET and HEAD only (405 otherwise); 404 for anything missing.
//
// Nothing outside the directory is ever served, nor opened: ".." segments
// and NUL bytes are refused, and the file is opened beneath the directory
// in one step (ServedFile::open_beneath), so a symbolic link is followed
// only while it stays inside (an absolute link or one climbing out answers
// 404) and no rename inside the directory can lead an open out. Where the
// kernel cannot open beneath a directory, every file answers 500.

#include "qarno-core/src/http/router.hpp"

#include <filesystem>
#include <string_view>

namespace qarno::core::http {

// The handler serving files below `root` (opened for every request and
// every chunk, so the directory may appear after start-up or be replaced;
// an answer under way then ends early).
Handler serve_dir(std::filesystem::path root);

// The content type of a file name by its extension
// ("application/octet-stream" for unknown ones).
std::string_view content_type_for(std::string_view file_name);

}  // namespace qarno::core::http
