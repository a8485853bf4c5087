/*
 * Serves the static front end: the request path is percent-decoded and reduced to a relative path,
 * the file is opened beneath the root through ServedFile::open_beneath, and the response carries
 * that file plus a content type chosen by the name's extension. serve_dir binds serve to one root
 * as a synchronous handler, and each request opens afresh.
 */
#include "qarno-core/src/http/static_files.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>

namespace qarno::core::http {
namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Searched linearly by lower-case extension; the first equal entry wins.
constexpr std::array<TypeEntry, 30> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"zip", "application/zip"},
}};

// The relative path the request names, or none when it may not be served.
std::optional<std::string> relative_path(std::string_view request_path) {
  // Decoding comes before splitting, so "%2e%2e" still counts as ".." and an encoded slash
  // separates segments.
  auto decoded = percent_decode(request_path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string rel;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty and "." segments are dropped: "/a//./b/" gives "a/b", and "/" gives "", the root
    // directory itself.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel.append(seg);
  }
  return rel;
}

constexpr std::string_view kStaticLogTarget = "qarno_core::http";

Response unsupported() {
  // The error line is logged once per process, however many requests reach here.
  static std::once_flag said;
  std::call_once(said, [] {
    QLOG_ERROR(kStaticLogTarget,
               "the kernel cannot open files beneath a directory (openat2 with RESOLVE_BENEATH); the static front end "
               "answers 500 rather than open paths that a renamed link could lead outside it");
  });
  return Response::empty(500);
}

Response serve(const std::filesystem::path& root, const Request& request) {
  if (request.method != Method::Get && request.method != Method::Head) {
    Response r = Response::empty(405);
    r.set_header("allow", "GET,HEAD");
    return r;
  }
  const std::string_view path = request.path();
  auto rel = relative_path(path);
  if (!rel) return Response::empty(404);
  std::string_view name = *rel;
  auto file = ServedFile::open_beneath(root.string(), *rel);
  if (!file && file.error() == ServedFile::OpenError::Directory) {
    // A directory path without its final "/" is redirected with its query kept: "/docs?x=1"
    // becomes "/docs/?x=1".
    if (!path.ends_with('/')) {
      Response r = Response::empty(307);
      std::string location(path);
      location += '/';
      if (!request.query().empty()) location.append("?").append(request.query());
      r.set_header("location", location);
      return r;
    }
    // The root's rel is "", so its index is "index.html", not "/index.html". A missing index, or
    // one that is itself a directory, fails this open and answers 404 below.
    file = ServedFile::open_beneath(root.string(), rel->empty() ? "index.html" : *rel + "/index.html");
    name = "index.html";
  }
  if (!file) return file.error() == ServedFile::OpenError::Unsupported ? unsupported() : Response::empty(404);
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", std::string(content_type_for(name))});
  r.file = std::move(*file);
  return r;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  // No dot or a final dot means no extension: "README" and "a." both give octet-stream. Cutting at
  // the last "/" first keeps a dot in a directory name from counting.
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "application/octet-stream";
  std::string ext(file_name.substr(dot + 1));
  // Only ASCII letters are lowered, so "LOGO.PNG" finds "png".
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

Handler serve_dir(std::filesystem::path root) {
  return sync_handler([root = std::move(root)](const RequestContext& ctx) { return serve(root, ctx.request); });
}

}  // namespace qarno::core::http
