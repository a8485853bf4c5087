#pragma once
// The error type of the core.

#include <string>
#include <system_error>

namespace qarno::core {

class CoreError {
 public:
  enum class Kind { AttributeNotFound, StateNotFound, Io, UnitConversionError, MdnsError };

  static CoreError attribute_not_found(std::string text) { return {Kind::AttributeNotFound, std::move(text)}; }
  static CoreError state_not_found(std::string attr_id) { return {Kind::StateNotFound, std::move(attr_id)}; }
  static CoreError unit_conversion(std::string text) { return {Kind::UnitConversionError, std::move(text)}; }
  static CoreError mdns(std::string text) { return {Kind::MdnsError, std::move(text)}; }
  // Every input/output error of the operating system becomes `Io`.
  static CoreError io(std::error_code ec) {
    CoreError e{Kind::Io, ec.message()};
    e.io_ = ec;
    return e;
  }

  Kind kind() const { return kind_; }
  // The text payload (for `Io`, the system's own text of the error).
  const std::string& payload() const { return payload_; }
  // The wrapped system error of `Io`; empty for the other kinds.
  std::error_code io_error() const { return io_; }

  // Display text, e.g. "State not found mijia.1.attr.2.1".
  std::string to_string() const;
  // Debug text: the variant name and the payload in parentheses.
  std::string debug_string() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
  std::error_code io_;
};

}  // namespace qarno::core
