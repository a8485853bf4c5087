#pragma once
// The group id of a home's central gateway.

#include <string>
#include <string_view>

namespace qarno::mijia::utils::home_util {

// The first 16 hex digits of SHA-1 over uid, "central_service" and the home
// id (both decimal texts), joined without separators.
std::string calc_group_id(std::string_view uid, std::string_view home_id);

}  // namespace qarno::mijia::utils::home_util
