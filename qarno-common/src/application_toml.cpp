/*
 * Ensures that an application.toml beside the config file holds a non-blank [server] instance_id.
 * When stat fails, ensure_application_toml_at creates the parent directories and writes
 * initial_content with a fresh id. Otherwise it reads the file, requires UTF-8, parses it as TOML,
 * fills in a missing or blank instance_id from the given generator and writes the document back.
 * Every write goes through write_atomic, which renames a ".tmp" sibling over the target. An
 * existing non-blank id leaves the file untouched.
 */
#include "qarno-common/src/application_toml.hpp"

#include "qarno-common/src/config.hpp"
#include "qarno-common/src/toml_writer.hpp"
#include "qarno-common/src/utils/file_io.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <toml++/toml.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qarno::common::application_toml {

tl::expected<std::string, IoError> new_instance_id() {
  // A failing entropy source shows up as an exception; the catches turn it into an IoError, with
  // any non-system exception becoming io_error.
  try {
    // random_generator draws every id from the OS entropy source.
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::system_error& e) {
    return tl::unexpected(IoError::system(e.code()));
  } catch (const std::exception&) {
    return tl::unexpected(IoError::system(std::make_error_code(std::errc::io_error)));
  }
}

std::string initial_content(std::string_view instance_id) {
  std::string out;
  // The fixed text around the id is 29 bytes, so 32 spare bytes keep the string from growing
  // again.
  out.reserve(kGeneratedComment.size() + instance_id.size() + 32);
  out += kGeneratedComment;
  out += "\n\n[server]\ninstance_id = \"";
  out += instance_id;
  out += "\"\n";
  return out;
}

std::filesystem::path sibling_application_toml_path(const std::filesystem::path& config_file) {
  const auto parent = config_file.parent_path();
  // A bare name such as "qarno.toml" has an empty parent, so the result stays relative to the
  // working directory.
  if (parent.empty()) return "application.toml";
  return parent / "application.toml";
}

std::filesystem::path sibling_application_toml_path() {
  return sibling_application_toml_path(config::config_file_path());
}

tl::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view content) {
  // The temporary name is built from the filename, so that name must be real and UTF-8;
  // "/etc/app.toml" is first written as "/etc/app.toml.tmp".
  const auto name = path.filename();
  if (name.empty() || name == "." || name == ".." || !utils::is_valid_utf8(name.native()))
    return tl::unexpected(IoError::invalid_input(std::string(kInvalidPath)));
  auto tmp = path.parent_path();
  if (tmp.empty()) tmp = ".";
  tmp /= name.native() + ".tmp";

  if (auto written = utils::write_file(tmp, content); !written) return tl::unexpected(IoError::system(written.error()));
  // rename swaps the file in one step, so readers see either the old content or the new, never a
  // partial write.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is captured before unlink can overwrite it.
    const std::error_code ec(errno, std::system_category());
    ::unlink(tmp.c_str());  // best effort; the rename error is what matters
    return tl::unexpected(IoError::system(ec));
  }
  return {};
}

tl::expected<void, IoError> ensure_application_toml_at(const std::filesystem::path& path, const IdGenerator& new_id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Missing, or not reachable for any other reason: create it.
    if (const auto parent = path.parent_path(); !parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return tl::unexpected(IoError::system(ec));
    }
    auto id = new_id();
    if (!id) return tl::unexpected(id.error());
    return write_atomic(path, initial_content(*id));
  }

  auto text = utils::read_file(path);
  if (!text) return tl::unexpected(IoError::system(text.error()));
  if (!utils::is_valid_utf8(*text)) return tl::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));

  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    // Not TOML: start again from an empty document; the old content is lost.
    doc = toml::table{};
  }

  toml::table* server = nullptr;
  // A missing server table is added, but a server key holding a non-table value is refused rather
  // than replaced.
  if (toml::node* node = doc.get("server"); node == nullptr) {
    server = doc.insert("server", toml::table{}).first->second.as_table();
  } else if (server = node->as_table(); server == nullptr) {
    return tl::unexpected(IoError::invalid_data(std::string(kServerNotTable)));
  }

  // An instance_id that is not a string, or is only white space, counts as absent and is replaced.
  if (const auto* current = server->get_as<std::string>("instance_id");
      current != nullptr && !utils::trim_white_space(current->get()).empty())
    return {};

  auto id = new_id();
  if (!id) return tl::unexpected(id.error());
  server->insert_or_assign("instance_id", *id);
  // The file is rewritten as toml_writer renders the parsed table, not as its original text.
  auto serialised = toml_writer::write_document(doc);
  if (!serialised) return tl::unexpected(IoError::invalid_data(serialised.error()));
  return write_atomic(path, *serialised);
}

tl::expected<void, IoError> ensure_application_toml() {
  return ensure_application_toml_at(sibling_application_toml_path());
}

}  // namespace qarno::common::application_toml
