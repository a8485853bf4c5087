#pragma once
// Turns the words people use for devices (the name shown in the app, that
// name within a room, a room's lights) into device ids of the core registry,
// and decides which devices an intent may act on. Reads the registry and the
// area tables; writes nothing.
//
// Names, area names and aliases are compared in normalised form
// (normalize_area_name: Unicode White_Space removed, each code point
// lower-cased), byte for byte.

#include "qarno-ai/src/intent/error.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/model/device/device.hpp"
#include "qarno-repository/src/repository/qarno_area_repository.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qarno::ai::intent::target_resolve {

enum class TargetKind {
  Light,  // lights that can be switched
  Any,    // any device that can be switched
};

// The word messages use: "light" or "device".
std::string_view kind_word(TargetKind kind);

// The attribute grants the write permission (read and notify alone do not).
bool is_writable(const qarno::core::model::attribute::Attribute& attr);
// The device's first writable attribute of `type` in its own order, or null.
qarno::core::model::attribute::AttributePtr first_writable(const qarno::core::model::device::Device& device,
                                                           qarno::core::model::attribute::AttributeType type);

// A writable PowerState attribute.
bool has_writable_power(const qarno::core::model::device::Device& device);
// A Lightbulb, or a device with a writable Brightness or ColorTemperature.
bool is_light_candidate(const qarno::core::model::device::Device& device);
// Any: has_writable_power. Light: is_light_candidate and has_writable_power
// (a dimmable lamp without a writable power switch is not a light target).
bool device_matches_kind(TargetKind kind, const qarno::core::model::device::Device& device);

// The row's normalized_name equals `normalized_query`, or one of its aliases
// does once normalised. An aliases text that is not a JSON array of strings
// counts as no aliases.
bool area_row_matches(const qarno::repository::repository::AreaRow& row, std::string_view normalized_query);

template <class T>
using Resolved = tl::expected<T, error::IntentError>;

// The names and areas below come already trimmed and non-empty from the
// caller's slots; they are trimmed again for messages and normalised for
// matching. `intent` goes into every InvalidSlots error. The store reads are
// short synchronous statements on the calling thread.

// The one device of `kind` whose display name matches `name`, as a list of
// one did.
Resolved<std::vector<std::string>> resolve_dids_by_display_name(const qarno::core::context::CoreContext& core,
                                                                std::string_view intent, std::string_view name,
                                                                TargetKind kind);

// The one device of `kind` named `name` in the first area (by sort order,
// then name) that `area` names or aliases.
Resolved<std::string> resolve_did_by_area_name(const qarno::core::context::CoreContext& core, std::string_view intent,
                                               std::string_view name, std::string_view area, TargetKind kind);

// Every registered device of `kind` in the area `area` names (possibly none).
Resolved<std::vector<std::string>> list_dids_in_area(const qarno::core::context::CoreContext& core,
                                                     std::string_view intent, std::string_view area, TargetKind kind);

// Texts in list debug form, as log lines show them: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace qarno::ai::intent::target_resolve
