#pragma once
// application.toml: the installation's identity (`instance_id` in [server]),
// kept beside the configuration file. Created or completed once at start,
// before the configuration is first read, so that a new id is part of it.
// No file lock is taken: two processes sharing a data directory may both
// rewrite the file.
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace qarno::common::application_toml {

class IoError {
 public:
  enum class Kind {
    InvalidInput,  // an argument is unusable (a path without a file name)
    InvalidData,   // the file's content is unusable
    System,        // the operating system refused; `code()` says why
  };

  static IoError invalid_input(std::string message) {
    return {Kind::InvalidInput, std::make_error_code(std::errc::invalid_argument), std::move(message)};
  }
  static IoError invalid_data(std::string message) {
    return {Kind::InvalidData, std::make_error_code(std::errc::bad_message), std::move(message)};
  }
  static IoError system(std::error_code code) { return {Kind::System, code, code.message()}; }

  Kind kind() const { return kind_; }
  // The system error for `System`; a generic code of the kind otherwise.
  std::error_code code() const { return code_; }
  // Display text: one of the fixed messages, or the system error's text.
  const std::string& to_string() const { return message_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, std::error_code code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  std::error_code code_;
  std::string message_;
};

inline constexpr std::string_view kGeneratedComment = "# 本文件由 Qarno 自动生成，请勿删除 [server].instance_id";
inline constexpr std::string_view kServerNotTable = "application.toml [server] 应为表";
inline constexpr std::string_view kInvalidPath = "application.toml 路径无效";

// Source of new installation ids; tests inject a fixed one.
using IdGenerator = std::function<tl::expected<std::string, IoError>()>;

// A new random UUID (version 4) from the operating system's entropy, in its
// 36-character lower-case hyphenated form.
tl::expected<std::string, IoError> new_instance_id();

// The content of a newly created file holding `instance_id`.
std::string initial_content(std::string_view instance_id);

// "application.toml" in the directory of `config_file` (in the working
// directory when the path has no parent component).
std::filesystem::path sibling_application_toml_path(const std::filesystem::path& config_file);
// The same for the configuration file path of the environment (CFG_FILE),
// read afresh on every call.
std::filesystem::path sibling_application_toml_path();

// Creates `path` (and its directory) with a new id when it does not exist;
// when it holds no non-blank string `instance_id` in [server], sets a new one
// and rewrites the file, keeping every other key and table (comments are
// lost; text that is not TOML is replaced by a document holding only
// [server]). A file with a non-blank id is left untouched.
tl::expected<void, IoError> ensure_application_toml_at(const std::filesystem::path& path,
                                                       const IdGenerator& new_id = new_instance_id);
// `ensure_application_toml_at(sibling_application_toml_path())`.
tl::expected<void, IoError> ensure_application_toml();

// Replaces the content of `path`: writes "<file name>.tmp" in the same
// directory, then renames it over `path`. When the rename fails the temporary
// file is removed. Nothing is flushed to stable storage.
tl::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace qarno::common::application_toml
