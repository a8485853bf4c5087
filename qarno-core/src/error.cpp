#include "qarno-core/src/error.hpp"

namespace qarno::core {

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::AttributeNotFound: return "Attribute not found " + payload_;
    case Kind::StateNotFound: return "State not found " + payload_;
    case Kind::Io: return "IO error: " + payload_;
    case Kind::UnitConversionError: return "Unit conversion error: " + payload_;
    case Kind::MdnsError: return "Mdns error: " + payload_;
  }
  return payload_;
}

std::string CoreError::debug_string() const {
  switch (kind_) {
    case Kind::AttributeNotFound: return "AttributeNotFound(\"" + payload_ + "\")";
    case Kind::StateNotFound: return "StateNotFound(\"" + payload_ + "\")";
    case Kind::Io: return "Io(" + payload_ + ")";
    case Kind::UnitConversionError: return "UnitConversionError(\"" + payload_ + "\")";
    case Kind::MdnsError: return "MdnsError(\"" + payload_ + "\")";
  }
  return payload_;
}

}  // namespace qarno::core
