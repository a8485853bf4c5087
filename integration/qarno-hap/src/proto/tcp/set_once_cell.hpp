#pragma once
// The session slot and controller id of a connection use the shared
// set-once cell.

#include "qarno-common/src/set_once_cell.hpp"

namespace qarno::hap::proto::tcp {

using qarno::common::SetOnceCell;

}  // namespace qarno::hap::proto::tcp
