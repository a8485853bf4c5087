/*
 * Serialises a toml++ table tree as TOML text. Writer walks tables depth first: for each table it
 * may emit a [path] or [[path]] header, then its plain key/value lines, then recurses into
 * sub-tables and arrays of tables, appending their already formatted keys to the path. Inline
 * values go through value(), which recurses over arrays and inline tables. The first failure's
 * message is kept in error_ while false unwinds the recursion. The format_* functions are shared
 * with callers that write single values.
 */
#include "qarno-common/src/toml_writer.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::common::toml_writer {
namespace {

// toml++ refuses deeper documents when parsing; the same bound keeps the
// recursion here finite for tables built in code.
constexpr int kMaxDepth = 256;

using Entry = std::pair<const toml::key*, const toml::node*>;

// Entries in source order; entries without a source position (added in code)
// follow in key order.
std::vector<Entry> ordered(const toml::table& table) {
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& sa = a.first->source().begin;
    const auto& sb = b.first->source().begin;
    const bool ka = sa.line != 0, kb = sb.line != 0;
    if (ka != kb) return ka;
    if (!ka) return false;
    return std::pair(sa.line, sa.column) < std::pair(sb.line, sb.column);
  });
  return entries;
}

// A non-inline table is written under a header; an inline one stays a value.
bool is_header_table(const toml::node& node) {
  const auto* t = node.as_table();
  return t != nullptr && !t->is_inline();
}

bool is_array_of_tables(const toml::node& node) {
  const auto* a = node.as_array();
  // An empty array counts as plain and is written as [], since no [[...]] header can express zero
  // elements.
  if (a == nullptr || a->empty()) return false;
  return std::all_of(a->begin(), a->end(), [](const toml::node& n) { return is_header_table(n); });
}

bool is_plain(const toml::node& node) { return !is_header_table(node) && !is_array_of_tables(node); }

// Only A-Z, a-z, 0-9, _ and - may stay bare; anything else, the empty key included, is quoted.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Appends `s` as a basic string; false (and nothing appended) when it is
// not valid UTF-8.
bool append_quoted(std::string& out, std::string_view s) {
  if (!utils::is_valid_utf8(s)) return false;
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return true;
}

void append_two(std::string& out, unsigned v) {
  // The % 10 keeps exactly two digits; 7 gives "07".
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

class Writer {
 public:
  tl::expected<std::string, std::string> run(const toml::table& root) {
    if (!write_table(root, {}, Header::None, 0)) return tl::unexpected(std::move(error_));
    return std::move(out_);
  }

 private:
  enum class Header { None, Table, ArrayElement };

  bool fail(std::string message) {
    // Only the first message is kept; callers higher up the recursion return false without
    // overwriting it.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool quote(std::string_view s, std::string& out) {
    if (!append_quoted(out, s)) return fail("string is not valid UTF-8");
    return true;
  }

  bool key(std::string_view k, std::string& out) {
    if (is_bare_key(k)) {
      out += k;
      return true;
    }
    return quote(k, out);
  }

  void integer(const toml::value<std::int64_t>& v, std::string& out) {
    const std::int64_t n = v.get();
    int base = 10;
    const char* prefix = "";
    if (n >= 0) {
      // The hexadecimal flag's bits cover the binary and octal flags, so the masked value selects
      // one base or the default. Negative values stay decimal, since TOML allows a sign only on
      // decimal integers.
      switch (v.flags() & toml::value_flags::format_as_hexadecimal) {
        case toml::value_flags::format_as_binary: base = 2; prefix = "0b"; break;
        case toml::value_flags::format_as_octal: base = 8; prefix = "0o"; break;
        case toml::value_flags::format_as_hexadecimal: base = 16; prefix = "0x"; break;
        default: break;
      }
    }
    // 64 binary digits plus a sign fit; 255 flagged hexadecimal is written as 0xff.
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, n, base);
    out += prefix;
    out.append(buf, r.ptr);
  }

  bool value(const toml::node& node, std::string& out, int depth) {
    // Checked on entry so deeply nested arrays or inline tables fail with a message instead of
    // exhausting the stack.
    if (depth > kMaxDepth) return fail("nesting too deep");
    switch (node.type()) {
      case toml::node_type::string: return quote(node.as_string()->get(), out);
      case toml::node_type::integer: integer(*node.as_integer(), out); return true;
      case toml::node_type::floating_point: out += format_float(node.as_floating_point()->get()); return true;
      case toml::node_type::boolean: out += node.as_boolean()->get() ? "true" : "false"; return true;
      case toml::node_type::date: out += format_date(node.as_date()->get()); return true;
      case toml::node_type::time: out += format_time(node.as_time()->get()); return true;
      case toml::node_type::date_time: out += format_date_time(node.as_date_time()->get()); return true;
      // Arrays are always written inline, so tables inside an array that is not wholly header
      // tables come out as inline tables here.
      case toml::node_type::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : *node.as_array()) {
          if (!first) out += ", ";
          first = false;
          if (!value(item, out, depth + 1)) return false;
        }
        out.push_back(']');
        return true;
      }
      case toml::node_type::table: {
        const auto& table = *node.as_table();
        // An empty inline table is written as {} rather than with the padding spaces below.
        if (table.empty()) {
          out += "{}";
          return true;
        }
        out += "{ ";
        bool first = true;
        for (const auto& [k, v] : ordered(table)) {
          if (!first) out += ", ";
          first = false;
          if (!key(k->str(), out)) return false;
          out += " = ";
          if (!value(*v, out, depth + 1)) return false;
        }
        out += " }";
        return true;
      }
      // toml++'s none type has no TOML text and falls through to the failure below.
      case toml::node_type::none: break;
    }
    return fail("value of unknown type");
  }

  // `path` holds the already formatted keys from the root to `table`.
  bool write_table(const toml::table& table, const std::vector<std::string>& path, Header header, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    const auto entries = ordered(table);
    // Decides whether this table has lines of its own that need a header above them.
    const bool has_plain =
        std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return is_plain(*e.second); });

    // A table holding only sub-tables needs no header of its own: theirs
    // define it implicitly. An element of an array of tables always needs
    // one, since each header appends one element.
    if (header == Header::ArrayElement || (header == Header::Table && (has_plain || entries.empty()))) {
      // With {a = {b = {c = 1}}} only "[a.b]" and "c = 1" are written, since a holds no plain
      // entry; an empty table x still gets "[x]" so it is not lost. A blank line separates each
      // header from earlier output, except at the very start.
      if (!out_.empty()) out_.push_back('\n');
      out_ += header == Header::ArrayElement ? "[[" : "[";
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out_.push_back('.');
        out_ += path[i];
      }
      out_ += header == Header::ArrayElement ? "]]\n" : "]\n";
    }
    // Plain entries come first, because every key = value line after a header belongs to that
    // header's table.
    for (const auto& [k, v] : entries) {
      if (!is_plain(*v)) continue;
      if (!key(k->str(), out_)) return false;
      out_ += " = ";
      if (!value(*v, out_, depth + 1)) return false;
      out_.push_back('\n');
    }
    for (const auto& [k, v] : entries) {
      if (is_plain(*v)) continue;
      // Each child gets its own copy of the path with its key appended, quoted if needed, so a, b
      // and "x y" give [a.b."x y"].
      auto child = path;
      child.emplace_back();
      if (!key(k->str(), child.back())) return false;
      if (const auto* sub = v->as_table()) {
        if (!write_table(*sub, child, Header::Table, depth + 1)) return false;
      } else {
        // is_array_of_tables checked that every element is a header table, so as_table is not null
        // here; each element gets its own [[...]] header.
        for (const auto& element : *v->as_array())
          if (!write_table(*element.as_table(), child, Header::ArrayElement, depth + 1)) return false;
      }
    }
    return true;
  }

  std::string out_;
  std::string error_;
};

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits; positional within the range where that reads
  // naturally (as JavaScript prints numbers), an exponent outside it.
  const double magnitude = std::fabs(value);
  // Zero and magnitudes from 1e-7 up to below 1e21 are written positionally, e.g. 0.0005; anything
  // else in scientific form such as 1e+21.
  const bool positional = magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e21);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value,
                         positional ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";  // "1" must stay a float
  return text;
}

std::string format_date(const toml::date& d) {
  char buf[16];
  // Year padded to four digits, month and day to two: 1979, 5, 27 gives 1979-05-27.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                static_cast<unsigned>(d.day));
  return buf;
}

std::string format_time(const toml::time& t) {
  std::string out;
  append_two(out, t.hour);
  out.push_back(':');
  append_two(out, t.minute);
  out.push_back(':');
  append_two(out, t.second);
  if (t.nanosecond != 0) {
    char buf[16];
    // Nine digits, then trailing zeros dropped: 500000000 ns becomes "500000000", then "5", giving
    // 07:32:00.5.
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(t.nanosecond % 1000000000u));
    std::string_view frac(buf);
    frac = frac.substr(0, frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  return out;
}

std::string format_date_time(const toml::date_time& dt) {
  std::string out = format_date(dt.date);
  out.push_back('T');
  out += format_time(dt.time);
  // A local date-time has no offset and gets no suffix; a zero offset is written as Z.
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out.push_back('Z');
    } else {
      // The offset's magnitude is split into hours and minutes: -420 gives -07:00.
      const unsigned m = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
      out.push_back(minutes < 0 ? '-' : '+');
      append_two(out, m / 60);
      out.push_back(':');
      append_two(out, m % 60);
    }
  }
  return out;
}

tl::expected<std::string, std::string> format_string(std::string_view value) {
  std::string out;
  if (!append_quoted(out, value)) return tl::unexpected(std::string("string is not valid UTF-8"));
  return out;
}

// Keys outside the bare set are quoted like strings, so they fail the same way on invalid UTF-8.
tl::expected<std::string, std::string> format_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  return format_string(key);
}

// A fresh Writer per call, so no output or error carries over between documents.
tl::expected<std::string, std::string> write_document(const toml::table& root) { return Writer{}.run(root); }

}  // namespace qarno::common::toml_writer
