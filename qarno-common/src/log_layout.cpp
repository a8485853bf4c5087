/*
 * Compiles a layout pattern once into a list of nodes and renders each log message by walking that
 * list into spdlog's buffer. Parser reads the pattern with a single forward cursor, turning
 * literal runs into Literal nodes and each {name(arg)(fallback):<width} field into a typed node;
 * highlight fields recurse to parse their own children. render pads width-bound nodes, and
 * render_node fills each node from the message's time, level, source and payload or from the
 * calling thread's current span. Parse errors come back as text, never as exceptions.
 */
#include "qarno-common/src/log_layout.hpp"

#include "qarno-common/src/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace qarno::log {
namespace {

using Node = LayoutFormatter::Node;

// A single pass over the pattern: pos_ only moves forward, and each method leaves it just past
// what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // `nested` is true only inside highlight(...): there a bare ')' ends the children and is left
  // for the caller to skip, and reaching the end first is an error. At top level ')' is ordinary
  // text. Example: "a{{b" gives one Literal "a{b".
  tl::expected<std::vector<Node>, std::string> parse_until_close(bool nested) {
    std::vector<Node> out;
    std::string literal;
    // Moving from `literal` leaves it unspecified, so clear() makes it empty again before the next
    // run.
    auto flush = [&] {
      if (!literal.empty()) out.push_back(Node{Node::Kind::Literal, std::move(literal), {}, {}, 0, false});
      literal.clear();
    };
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Doubled braces are tested before single ones, so "{{" never opens a field.
      if (c == '{' && peek(1) == '{') {
        literal += '{';
        pos_ += 2;
      } else if (c == '}' && peek(1) == '}') {
        literal += '}';
        pos_ += 2;
      } else if (c == ')' && nested) {
        flush();
        return out;
      } else if (c == '{') {
        flush();
        auto node = parse_field();
        if (!node) return tl::unexpected(node.error());
        out.push_back(std::move(*node));
      } else if (c == '}') {
        // The offset in the message is a byte offset into the pattern.
        return tl::unexpected(fmt::format("unexpected '}}' at {}", pos_));
      } else {
        literal += c;
        ++pos_;
      }
    }
    if (nested) return tl::unexpected(std::string("missing ')'"));
    flush();
    return out;
  }

 private:
  char peek(std::size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // Entered with pos_ on '{'. The name runs up to '(', '}' or ':', so "{d(%H):>8}" reads name "d",
  // argument "%H", right-aligned, width 8.
  tl::expected<Node, std::string> parse_field() {
    ++pos_;  // '{'
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '(' && s_[pos_] != '}' && s_[pos_] != ':') ++pos_;
    std::string name(s_.substr(start, pos_ - start));
    Node node;
    if (name == "d" || name == "date") {
      node.kind = Node::Kind::Date;
    } else if (name == "M" || name == "module" || name == "t" || name == "target") {
      node.kind = Node::Kind::Module;
    } else if (name == "L" || name == "line") {
      node.kind = Node::Kind::Line;
    } else if (name == "f" || name == "file") {
      node.kind = Node::Kind::File;
    } else if (name == "l" || name == "level") {
      node.kind = Node::Kind::Level;
    } else if (name == "m" || name == "message") {
      node.kind = Node::Kind::Message;
    } else if (name == "n") {
      node.kind = Node::Kind::Newline;
    } else if (name == "I" || name == "thread_id" || name == "T" || name == "thread") {
      node.kind = Node::Kind::Thread;
    } else if (name == "h" || name == "highlight") {
      node.kind = Node::Kind::Highlight;
    } else if (name == "S" || name == "span") {
      node.kind = Node::Kind::Span;
    } else if (name == "X" || name == "mdc") {
      node.kind = Node::Kind::Field;
    } else {
      return tl::unexpected("unknown layout field '" + name + "'");
    }
    // Highlight takes a nested layout; Date and Field take raw text up to the next ')', so their
    // argument cannot itself contain ')'.
    if (pos_ < s_.size() && s_[pos_] == '(') {
      ++pos_;
      if (node.kind == Node::Kind::Highlight) {
        auto children = parse_until_close(true);
        if (!children) return tl::unexpected(children.error());
        node.children = std::move(*children);
        // parse_until_close(true) returned standing on the ')', which is skipped here.
        ++pos_;  // ')'
      } else if (node.kind == Node::Kind::Date || node.kind == Node::Kind::Field) {
        auto arg = argument();
        if (!arg) return tl::unexpected(arg.error());
        node.text = std::move(*arg);
        // A second parenthesised argument is the fallback printed when no span has the key:
        // "{X(peer)(-)}" prints "-".
        if (node.kind == Node::Kind::Field && pos_ < s_.size() && s_[pos_] == '(') {
          ++pos_;
          auto fallback = argument();
          if (!fallback) return tl::unexpected(fallback.error());
          node.fallback = std::move(*fallback);
        }
      } else {
        return tl::unexpected("layout field '" + name + "' takes no argument");
      }
    } else if (node.kind == Node::Kind::Field) {
      return tl::unexpected("layout field '" + name + "' needs a key");
    }
    if (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
      // '<' or no sign leaves right_align false; digits build the width in base 10, so ":>12"
      // gives 12, and a bare ':' gives width 0, meaning no padding.
      if (pos_ < s_.size() && (s_[pos_] == '<' || s_[pos_] == '>')) node.right_align = s_[pos_++] == '>';
      int width = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') width = width * 10 + (s_[pos_++] - '0');
      node.width = width;
    }
    if (pos_ >= s_.size() || s_[pos_] != '}') return tl::unexpected("missing '}' after '" + name + "'");
    ++pos_;
    return node;
  }

  // The text up to the next ')', which it consumes; pos_ is just past '('.
  tl::expected<std::string, std::string> argument() {
    auto close = s_.find(')', pos_);
    if (close == std::string_view::npos) return tl::unexpected(std::string("missing ')'"));
    std::string text(s_.substr(pos_, close - pos_));
    pos_ = close + 1;
    return text;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// localtime_r writes into the caller's tm, so threads logging at once do not share localtime's
// static result.
std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// strftime plus the fractional-second and offset forms of the layout
// language: %.f (3, 6 or 9 digits as needed), %.3f/%.6f/%.9f, and %:z.
void format_date(const std::string& spec, std::chrono::system_clock::time_point tp, spdlog::memory_buf_t& dest) {
  // Splits the time into whole seconds and the rest; a time 0.25 s past a second gives nanos
  // 250000000.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count();
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(tp));
  // Plain strftime text gathers in `piece` and goes to strftime only when a custom form interrupts
  // it or at the end, so strftime never sees the custom forms.
  std::string piece;
  auto emit_piece = [&] {
    if (piece.empty()) return;
    char buf[256];
    // strftime returns 0 when the result does not fit 256 bytes, and then nothing is appended.
    std::size_t n = std::strftime(buf, sizeof buf, piece.c_str(), &tm);
    dest.append(buf, buf + n);
    piece.clear();
  };
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] == '%' && i + 2 < spec.size() && spec[i + 1] == '.') {
      char d = spec[i + 2];
      int digits = -1;
      std::size_t len = 0;
      if (d == 'f') {
        // Picks the fewest of 3, 6 or 9 digits that loses nothing: 250000000 gives ".250",
        // 250500000 gives ".250500", and zero prints nothing, not even the dot.
        digits = nanos == 0 ? 0 : nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
        len = 3;
      } else if ((d == '3' || d == '6' || d == '9') && i + 3 < spec.size() && spec[i + 3] == 'f') {
        digits = d - '0';
        len = 4;
      }
      if (digits >= 0) {
        emit_piece();
        if (digits > 0) {
          // Zero-padded to nine digits, then cut, so %.3f of 250999999 prints ".250": truncated,
          // not rounded.
          auto frac = fmt::format("{:09}", nanos).substr(0, static_cast<std::size_t>(digits));
          dest.push_back('.');
          dest.append(frac.data(), frac.data() + frac.size());
        }
        // The loop's ++i supplies the last step: "%.f" spans 3 characters, "%.3f" spans 4.
        i += len - 1;
        continue;
      }
    }
    if (spec[i] == '%' && i + 2 < spec.size() && spec[i + 1] == ':' && spec[i + 2] == 'z') {
      emit_piece();
      // tm_gmtoff is seconds east of UTC; -16200 becomes "-04:30".
      long off = tm.tm_gmtoff;
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      auto s = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
      dest.append(s.data(), s.data() + s.size());
      i += 2;
      continue;
    }
    piece += spec[i];
    // The character after '%' is copied with it, so "%%.f" stays a literal '%' followed by ".f".
    if (spec[i] == '%' && i + 1 < spec.size()) piece += spec[++i];
  }
  emit_piece();
}

// ANSI SGR codes; debug and anything unlisted get no code, so a highlight adds nothing for them.
std::string_view colour_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return "\x1b[31m";
    case spdlog::level::warn: return "\x1b[33m";
    case spdlog::level::info: return "\x1b[36m";
    case spdlog::level::trace: return "\x1b[2m";
    default: return "";
  }
}

// Declared ahead because render and render_node call each other for highlight children.
void render(const std::vector<Node>& nodes, const spdlog::details::log_msg& msg, bool colour,
            spdlog::memory_buf_t& dest);

void render_node(const Node& node, const spdlog::details::log_msg& msg, bool colour, spdlog::memory_buf_t& dest) {
  auto append = [&](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
  switch (node.kind) {
    case Node::Kind::Literal: append(node.text); break;
    case Node::Kind::Date:
      // With no argument the date is local time with fractional seconds and a "+hh:mm" offset.
      format_date(node.text.empty() ? std::string("%Y-%m-%dT%H:%M:%S%.f%:z") : node.text, msg.time, dest);
      break;
    case Node::Kind::Module: append(std::string_view(msg.logger_name.data(), msg.logger_name.size())); break;
    case Node::Kind::Line:
      if (msg.source.line > 0) append(fmt::format("{}", msg.source.line));
      break;
    case Node::Kind::File:
      if (msg.source.filename) append(msg.source.filename);
      break;
    case Node::Kind::Level: append(qarno::log::level_name(msg.level)); break;
    case Node::Kind::Message: append(std::string_view(msg.payload.data(), msg.payload.size())); break;
    case Node::Kind::Newline: append("\n"); break;
    case Node::Kind::Thread: append(fmt::format("{}", msg.thread_id)); break;
    case Node::Kind::Span:
      // Sinks run on the logging thread, inside the span the line belongs to.
      if (const auto* span = qarno::log::current_span()) append(span->text());
      break;
    case Node::Kind::Field: {
      const auto* span = qarno::log::current_span();
      const std::string* value = span ? span->find(node.text) : nullptr;
      // Without a fallback the field is empty, so a missing key prints nothing.
      append(value ? *value : node.fallback);
      break;
    }
    case Node::Kind::Highlight: {
      auto code = colour ? colour_of(msg.level) : std::string_view{};
      append(code);
      render(node.children, msg, colour, dest);
      // The reset goes out only after a colour code, so uncoloured output holds no escape
      // sequences.
      if (!code.empty()) append("\x1b[0m");
      break;
    }
  }
}

void render(const std::vector<Node>& nodes, const spdlog::details::log_msg& msg, bool colour,
            spdlog::memory_buf_t& dest) {
  for (const auto& node : nodes) {
    if (node.width == 0) {
      render_node(node, msg, colour, dest);
      continue;
    }
    // A width-bound node renders into a scratch buffer first, so its length is known before
    // padding.
    spdlog::memory_buf_t piece;
    render_node(node, msg, colour, piece);
    // Width counts code points so that Chinese text pads as one column each.
    std::size_t cps = 0;
    for (char ch : std::string_view(piece.data(), piece.size()))
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++cps;
    // Longer text is never cut, only left unpadded; "WARN" at width 5 gets one space.
    std::string pad(cps < static_cast<std::size_t>(node.width) ? node.width - cps : 0, ' ');
    if (node.right_align) dest.append(pad.data(), pad.data() + pad.size());
    dest.append(piece.data(), piece.data() + piece.size());
    if (!node.right_align) dest.append(pad.data(), pad.data() + pad.size());
  }
}

}  // namespace

tl::expected<std::unique_ptr<LayoutFormatter>, std::string> LayoutFormatter::parse(std::string_view pattern,
                                                                                  bool colour) {
  Parser parser(pattern);
  auto nodes = parser.parse_until_close(false);
  // The whole pattern is quoted ahead of the parser's message so a bad configuration can be found.
  if (!nodes) return tl::unexpected("invalid layout \"" + std::string(pattern) + "\": " + nodes.error());
  return std::unique_ptr<LayoutFormatter>(new LayoutFormatter(std::move(*nodes), colour));
}

void LayoutFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  // Holds no state between calls beyond the parsed nodes; span fields come from the thread doing
  // the logging.
  render(nodes_, msg, colour_, dest);
}

std::unique_ptr<spdlog::formatter> LayoutFormatter::clone() const {
  // Copies the parsed nodes and the colour flag, so a clone renders exactly as the original does
  // without parsing again.
  return std::unique_ptr<LayoutFormatter>(new LayoutFormatter(nodes_, colour_));
}

}  // namespace qarno::log
