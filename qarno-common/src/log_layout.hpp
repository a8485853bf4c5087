#pragma once
// Line layouts written in the brace form of the logging configuration, e.g.
// "{d(%Y-%m-%d %H:%M:%S)} {M} {L} {h({l})} - {m}{n}", rendered by an
// spdlog formatter.
//
// Fields: {d} / {d(strftime)} local date and time (default: ISO 8601 with
// fractional seconds and UTC offset), {M} module path, {t} target (the same
// here), {L} source line, {f} source file, {l} level (ERROR, WARN, INFO,
// DEBUG, TRACE), {m} message, {n} line break, {I} thread id, {h(...)} the
// content coloured by level when colour is on, {S} the diagnostic span the
// line was logged in with its fields ("mcp_request{method=tools/call id=1}",
// nested spans joined by ':'; empty outside every span), {X(key)} the value
// of one field of that span chain, innermost first ({X(key)(text)}: `text`
// when no span has it; else empty). "{{" and "}}" are literal braces. A
// field may carry a width: {l:<5} (left), {l:>5} (right).

#include <spdlog/formatter.h>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::log {

class LayoutFormatter final : public spdlog::formatter {
 public:
  // Parses `pattern`; the error text names what could not be read.
  static tl::expected<std::unique_ptr<LayoutFormatter>, std::string> parse(std::string_view pattern,
                                                                           bool colour);

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  struct Node {
    enum class Kind { Literal, Date, Module, Line, File, Level, Message, Newline, Thread, Highlight, Span, Field };
    Kind kind = Kind::Literal;
    std::string text;           // literal text, the date format, or the field's key
    std::string fallback;       // Field: shown when no span has the key
    std::vector<Node> children;  // for Highlight
    int width = 0;
    bool right_align = false;
  };

 private:
  LayoutFormatter(std::vector<Node> nodes, bool colour) : nodes_(std::move(nodes)), colour_(colour) {}
  std::vector<Node> nodes_;
  bool colour_;
};

inline constexpr std::string_view kDefaultLayout = "{d} {l} {t} - {m}{n}";
inline constexpr std::string_view kFileLayout = "{d(%Y-%m-%d %H:%M:%S)} {M} {L} {h({l})} - {m}{n}";

}  // namespace qarno::log
