#include "qarno-common/src/json.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <limits>

namespace qarno::common {
namespace {

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned())
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned())
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  auto sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
      return true;
    }
    default:
      return a == b;
  }
}

std::optional<std::int64_t> json_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

namespace {

// The text nlohmann's serializer writes (raw UTF-8, invalid UTF-8
// replaced), produced without its byte-at-a-time decoder on the common path:
// a string that is valid UTF-8 is copied in runs between the bytes JSON
// escapes. Anything else (numbers, a string that is not UTF-8, binary
// values) goes through the serializer itself, so the text is the same.
template <class J>
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void value(const J& v, int depth) {
    switch (v.type()) {
      case J::value_t::object: {
        if (v.empty()) {
          out_.append("{}");
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          line_break(depth + 1);
          string(it.key());
          out_.append(indent_ < 0 ? ":" : ": ");
          value(it.value(), depth + 1);
        }
        line_break(depth);
        out_.push_back('}');
        return;
      }
      case J::value_t::array: {
        if (v.empty()) {
          out_.append("[]");
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& element : v) {
          if (!first) out_.push_back(',');
          first = false;
          line_break(depth + 1);
          value(element, depth + 1);
        }
        line_break(depth);
        out_.push_back(']');
        return;
      }
      case J::value_t::string:
        string(v.template get_ref<const typename J::string_t&>());
        return;
      default:
        serializer().dump(v, false, false, 0);
        return;
    }
  }

 private:
  void line_break(int depth) {
    if (indent_ < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth * indent_), ' ');
  }

  // One pass: ASCII is copied in runs, a byte JSON escapes is escaped, and
  // a multi-byte sequence is checked as it goes by; a string that turns out
  // not to be UTF-8 is taken back and left to the serializer.
  void string(std::string_view text) {
    const std::size_t start = out_.size();
    out_.reserve(start + text.size() + 16);
    out_.push_back('"');
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* run = begin;
    const char* p = begin;
    while (p != end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        std::size_t pos = static_cast<std::size_t>(p - begin);
        if (!utils::decode_utf8(text, pos)) {
          out_.resize(start);
          serializer().dump(J(text), false, false, 0);
          return;
        }
        p = begin + pos;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++p;
        continue;
      }
      out_.append(run, p);
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escaped, 6);
        }
      }
      run = ++p;
    }
    out_.append(run, end);
    out_.push_back('"');
  }

  nlohmann::detail::serializer<J>& serializer() {
    if (!serializer_)
      serializer_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ', J::error_handler_t::replace);
    return *serializer_;
  }

  std::string& out_;
  int indent_;  // spaces per level; negative: compact
  std::optional<nlohmann::detail::serializer<J>> serializer_;
};

}  // namespace

void dump_compact_into(const Json& value, std::string& out) { Writer<Json>(out, -1).value(value, 0); }

void dump_compact_into(const OrderedJson& value, std::string& out) { Writer<OrderedJson>(out, -1).value(value, 0); }

std::string dump_compact(const Json& value) {
  std::string out;
  dump_compact_into(value, out);
  return out;
}

std::string dump_compact(const OrderedJson& value) {
  std::string out;
  dump_compact_into(value, out);
  return out;
}

std::string dump_indented(const Json& value) {
  std::string out;
  Writer<Json>(out, 2).value(value, 0);
  return out;
}

}  // namespace qarno::common
