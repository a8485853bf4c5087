/*
 * Turns the registered metrics into OpenMetrics text and serves it. metrics_handler takes a shared
 * lock on the process-wide LockedRegistry and calls encode, which checks each entry's name and
 * then writes its HELP, TYPE and sample lines in registration order.
 */
#include "qarno-core/src/metrics/metrics.hpp"

#include "qarno-common/src/log.hpp"

#include <exception>

namespace qarno::core::metrics {

namespace {

constexpr std::string_view kLogTarget = "qarno_core::metrics";

// The first character must be a letter, '_' or ':', and later characters may also be digits. So
// "req_9" passes, while "9req" and "a-b" fail.
bool valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

// Copies the value byte by byte, escaping backslashes, quotes and newlines. For example, a"b
// becomes a\"b.
void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

void Registry::register_metric(std::string name, std::string_view help, std::shared_ptr<const Metric> metric) {
  // The help text is stored with a full stop added, so "Requests served" is kept as "Requests
  // served.". Names are checked only when the registry is encoded, not here.
  std::string stored(help);
  stored.push_back('.');
  entries_.push_back(Entry{std::move(name), std::move(stored), std::move(metric)});
}

tl::expected<std::string, std::string> encode(const Registry& registry) {
  std::string out;
  for (const auto& entry : registry.entries()) {
    // A single bad name fails the whole encode, and none of the text built so far is returned.
    if (!valid_metric_name(entry.name)) return tl::unexpected("invalid metric name \"" + entry.name + "\"");
    out.append("# HELP ").append(entry.name).push_back(' ');
    append_escaped(out, entry.help);
    out.push_back('\n');
    out.append("# TYPE ").append(entry.name).push_back(' ');
    out.append(entry.metric->type_name()).push_back('\n');
    entry.metric->encode_samples(entry.name, out);
  }
  out.append("# EOF\n");
  return out;
}

std::shared_ptr<LockedRegistry> get_metric_registry() {
  // A function-local static, so the registry is built once even when first calls race, and every
  // caller shares it.
  static const std::shared_ptr<LockedRegistry> registry = std::make_shared<LockedRegistry>();
  return registry;
}

MetricsResponse metrics_handler(const LockedRegistry& registry) {
  tl::expected<std::string, std::string> text;
  try {
    // The shared lock lets several encodes run at once while registrations wait. An exception
    // thrown by encoding follows the same 500 path as a bad name.
    std::shared_lock lock(registry.mutex);
    text = encode(registry.registry);
  } catch (const std::exception& e) {
    text = tl::unexpected(std::string(e.what()));
  }
  if (!text) {
    QLOG_ERROR(kLogTarget, "Failed to encode metrics: {}", text.error());
    return MetricsResponse{500, std::nullopt, {}};
  }
  return MetricsResponse{200, std::string(kOpenMetricsContentType), std::move(*text)};
}

MetricsResponse metrics_handler() { return metrics_handler(*get_metric_registry()); }

}  // namespace qarno::core::metrics
