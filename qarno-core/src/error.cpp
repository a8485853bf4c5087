/*
 * Renders a CoreError as text in two forms. to_string puts a prefix per kind before the payload.
 * debug_string names the kind and quotes the payload with debug_quoted, except for Io, whose
 * system message is left unquoted.
 */
#include "qarno-core/src/error.hpp"

#include "qarno-common/src/utils/text.hpp"

namespace qarno::core {

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::AttributeNotFound: return "Attribute not found " + payload_;
    case Kind::StateNotFound: return "State not found " + payload_;
    case Kind::Io: return "IO error: " + payload_;
    case Kind::UnitConversionError: return "Unit conversion error: " + payload_;
    case Kind::MdnsError: return "Mdns error: " + payload_;
  }
  // Reached only for a kind value outside the enum, which gets the bare payload.
  return payload_;
}

std::string CoreError::debug_string() const {
  using qarno::common::utils::debug_quoted;
  switch (kind_) {
    case Kind::AttributeNotFound: return "AttributeNotFound(" + debug_quoted(payload_) + ")";
    case Kind::StateNotFound: return "StateNotFound(" + debug_quoted(payload_) + ")";
    case Kind::Io: return "Io(" + payload_ + ")";
    case Kind::UnitConversionError: return "UnitConversionError(" + debug_quoted(payload_) + ")";
    case Kind::MdnsError: return "MdnsError(" + debug_quoted(payload_) + ")";
  }
  return payload_;
}

}  // namespace qarno::core
