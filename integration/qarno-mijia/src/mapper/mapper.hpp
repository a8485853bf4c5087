#pragma once
// Applying a mapping rule to one device's MIoT specification: the device's
// core attributes, grouped by core service type, and the core service
// instances made from the groups. No input or output, no lock, no failure:
// what does not match is simply not mapped.

#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/spec/mapping_model.hpp"
#include "integration/qarno-mijia/src/spec/types.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace qarno::mijia::mapper {

using device::MiotAttribute;
using qarno::core::model::attribute::AttributeType;
using qarno::core::model::device::DeviceType;
using qarno::core::model::service::ServiceType;
using qarno::core::model::service::ServiceInstance;

// Attributes per core service type; within a type in rule order (service
// mapping, then attribute mapping), then specification order (service, then
// property). Nothing is deduplicated: a property matched twice gives two
// attributes with one id (the device keeps the first).
using MappedAttributes = std::map<ServiceType, std::vector<MiotAttribute>>;

// For every service mapping S and attribute mapping A of the rule, every
// property P of every specification service V whose short type names match
// S and A becomes an attribute "mijia.<did>.attr.<V.iid>.<P.iid>" of type
// A, with access codes from P's access ("read" 0, "write" 1, "notify" 2;
// others skipped), min/max/step from a three-entry value-range, kelvin
// ranges turned into mired bounds, and the converter the attribute type or
// unit calls for.
MappedAttributes attrs_from_device_mapping(const spec::SpecInfo& spec, std::string_view did,
                                           const spec::DeviceMappingModel& rule);

// One service instance per group: id "svc-<position of the service type in
// the core vocabulary>", the group's attributes in order.
std::vector<ServiceInstance> services_from_mapping(MappedAttributes mapped);

}  // namespace qarno::mijia::mapper
