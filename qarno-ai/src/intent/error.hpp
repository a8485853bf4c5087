#pragma once
// The error of every intent operation. Its display text is what the voice
// assistant reads back to the user, so each kind keeps a fixed form.

#include <string>

namespace qarno::ai::intent::error {

class IntentError {
 public:
  enum class Kind {
    UnknownIntent,  // no handler under the requested name
    InvalidSlots,   // the caller's slots name no usable target or value; other slots can fix it
    Other,          // a store failure, a vanished device, writes that failed
  };

  static IntentError unknown_intent(std::string name) { return {Kind::UnknownIntent, std::move(name), {}}; }
  static IntentError invalid_slots(std::string intent, std::string message) {
    return {Kind::InvalidSlots, std::move(intent), std::move(message)};
  }
  static IntentError other(std::string message) { return {Kind::Other, {}, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The requested name of `UnknownIntent`, the intent of `InvalidSlots`;
  // empty for `Other`.
  const std::string& intent() const { return intent_; }
  // The explanation of `InvalidSlots` and `Other`; empty for `UnknownIntent`.
  const std::string& message() const { return message_; }

  // "unknown intent: <name>", "invalid slots for intent <intent>: <message>",
  // or the message of `Other` alone.
  std::string to_string() const;

  friend bool operator==(const IntentError&, const IntentError&) = default;

 private:
  IntentError(Kind kind, std::string intent, std::string message)
      : kind_(kind), intent_(std::move(intent)), message_(std::move(message)) {}

  Kind kind_;
  std::string intent_;
  std::string message_;
};

}  // namespace qarno::ai::intent::error
