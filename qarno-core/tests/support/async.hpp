#pragma once
// The shared test runner under the names the core's tests use.

#include "tests/support/async_runner.hpp"

namespace qarno::core::testing {

using qarno::testing::AsyncRunner;
using qarno::testing::sleep_for;

}  // namespace qarno::core::testing
