#pragma once
// A TOML writer that keeps a document's layout readable and stable: keys in
// the order they appeared in the parsed source (new keys after them), strings
// as double-quoted basic strings, nested tables as [a.b] headers, arrays of
// tables as [[a]] headers, inline tables and arrays on one line, integers in
// the base they were written in. Comments are not kept: toml++ drops them on
// parsing. toml++'s own writer sorts keys and single-quotes strings, which is
// why this exists.
#include <tl/expected.hpp>
#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace qarno::common::toml_writer {

// The text of `root` as a TOML document, every line ending with "\n". Fails
// (with a message) on a string or key that is not valid UTF-8 and on nesting
// deeper than toml++ itself parses.
tl::expected<std::string, std::string> write_document(const toml::table& root);

// Text forms of single values, as they appear in a written document.
// A basic string in double quotes; fails on text that is not valid UTF-8.
tl::expected<std::string, std::string> format_string(std::string_view value);
// A key: bare when it can be, else quoted as a basic string.
tl::expected<std::string, std::string> format_key(std::string_view key);
std::string format_float(double value);                   // "1.0", "0.0005", "1e+21", "inf", "nan"
std::string format_date(const toml::date& value);         // "1979-05-27"
std::string format_time(const toml::time& value);         // "07:32:00.5"
std::string format_date_time(const toml::date_time& value);  // "1979-05-27T07:32:00-07:00", "...Z"

}  // namespace qarno::common::toml_writer
