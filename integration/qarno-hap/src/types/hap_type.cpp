/*
 * Builds compile-time tables from the type catalogue and answers every HapType query by table
 * lookup. kEntries holds each kind's name, code and group, in the same order as Kind. kByName is
 * an index into kEntries sorted by name, which from_str binary-searches. The static_asserts check
 * the hand-copied catalogue while compiling: unique names, well-formed unique codes, group counts,
 * and the table order.
 */
#include "integration/qarno-hap/src/types/hap_type.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qarno::hap::types {
namespace {

// None marks Unknown and Custom, so both answer false to is_characteristic and is_service, and
// count_group never counts them.
enum class Group : std::uint8_t { None, Characteristic, Service };

struct Entry {
  std::string_view name;
  std::string_view code;  // empty for Custom, whose code is its UUID
  Group group;
};

// Indexed by Kind.
constexpr std::array<Entry, HapType::kCount> kEntries = {{
    {"Unknown", "unknown", Group::None},
    {"Custom", "", Group::None},
#define QARNO_HAP_TYPE_ENTRY(group, name, code) {#name, code, Group::group},
    QARNO_HAP_TYPE_CATALOGUE(QARNO_HAP_TYPE_ENTRY)
#undef QARNO_HAP_TYPE_ENTRY
}};

// The order from_str searches in: by length, then by bytes.
constexpr bool name_less(std::string_view a, std::string_view b) {
  // Shorter names come first and equal lengths compare byte by byte, so "Fan" < "Hue" < "Name".
  // kByName must be sorted with exactly this order for from_str's lower_bound to work.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Starts from the identity permutation 0 .. kCount-1 and sorts it at compile time. kCount is 304,
// which fits in uint16_t.
constexpr auto kByName = [] {
  std::array<std::uint16_t, HapType::kCount> index{};
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::uint16_t>(i);
  std::sort(index.begin(), index.end(),
            [](std::uint16_t a, std::uint16_t b) { return name_less(kEntries[a].name, kEntries[b].name); });
  return index;
}();

// The catalogue is hand-copied data: check what the compiler can check.
constexpr bool names_unique() {
  // After sorting, equal names sit next to each other, so one pass over neighbouring pairs finds
  // any duplicate. A duplicate would let from_str return either kind.
  for (std::size_t i = 1; i < kByName.size(); ++i) {
    if (kEntries[kByName[i - 1]].name == kEntries[kByName[i]].name) return false;
  }
  return true;
}

constexpr bool is_short_code(std::string_view code) {
  // "25" and "B7" pass; "025", "b7", an empty code or nine digits fail.
  if (code.empty() || code.size() > 8 || code.front() == '0') return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

constexpr bool codes_well_formed_and_unique() {
  std::array<std::string_view, HapType::kCount - 2> codes{};
  // Starts at 2, past Unknown ("unknown") and Custom (empty code), which are not short codes.
  for (std::size_t i = 2; i < HapType::kCount; ++i) {
    if (!is_short_code(kEntries[i].code)) return false;
    codes[i - 2] = kEntries[i].code;
  }
  std::sort(codes.begin(), codes.end());
  return std::adjacent_find(codes.begin(), codes.end()) == codes.end();
}

constexpr std::size_t count_group(Group g) {
  return static_cast<std::size_t>(
      std::count_if(kEntries.begin(), kEntries.end(), [g](const Entry& e) { return e.group == g; }));
}

static_assert(names_unique());
static_assert(codes_well_formed_and_unique());
static_assert(count_group(Group::Characteristic) == 233);
static_assert(count_group(Group::Service) == 69);
// Spot checks that the enum order and the table order agree at both ends of the catalogue.
static_assert(kEntries[static_cast<std::size_t>(HapType::PowerState)].name == "PowerState");
static_assert(kEntries[static_cast<std::size_t>(HapType::WindowCovering)].name == "WindowCovering");

constexpr const Entry& entry(HapType::Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

void append_uuid(std::string& out, const HapType::Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits. That is 32 digits
    // plus 4 hyphens, 36 in all. For example, bytes 00..0F give
    // "00010203-0405-0607-0809-0a0b0c0d0e0f".
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0x0F]);
  }
}

}  // namespace

tl::expected<HapType, VariantNotFound> HapType::from_str(std::string_view text) noexcept {
  // The comparator takes (index, text) in the order lower_bound needs. It yields the first name
  // not less than text under name_less.
  const auto* it = std::lower_bound(kByName.begin(), kByName.end(), text, [](std::uint16_t i, std::string_view t) {
    return name_less(kEntries[i].name, t);
  });
  // lower_bound only finds where text would go, so an exact equality check is still needed.
  // "powerstate" lands near "PowerState" but fails here.
  if (it == kByName.end() || kEntries[*it].name != text) return tl::make_unexpected(VariantNotFound{});
  return HapType(static_cast<Kind>(*it));
}

std::string_view HapType::name() const noexcept { return entry(kind_).name; }

std::string HapType::to_code() const {
  // For Unknown this returns the literal "unknown".
  if (kind_ != Kind::Custom) return std::string(entry(kind_).code);
  std::string out;
  out.reserve(36);
  append_uuid(out, uuid_);
  return out;
}

std::string HapType::debug_string() const {
  std::string out(name());
  if (kind_ == Kind::Custom) {
    // Reserves 38 characters: the 36-character UUID plus the two parentheses.
    out.reserve(out.size() + 38);
    out.push_back('(');
    append_uuid(out, uuid_);
    out.push_back(')');
  }
  return out;
}

bool HapType::is_characteristic() const noexcept { return entry(kind_).group == Group::Characteristic; }
bool HapType::is_service() const noexcept { return entry(kind_).group == Group::Service; }

void to_json(nlohmann::json& j, const HapType& type) { j = type.to_code(); }

}  // namespace qarno::hap::types
