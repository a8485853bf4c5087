#pragma once
// The whole process as the entry point runs it: the runtime (an io_context
// on a pool of worker threads, one per core), the main task on it (logging,
// the application.toml bootstrap, the server's create, setup and start),
// and the shut-down once that task ends. Answers the exit status.

#include "qarno-server/src/integrations.hpp"

#include <vector>

namespace qarno::server {

// `extra_integrations` are built after the three of the system (a test
// hub adds its fixture devices this way); the program passes none.
int run_process(std::vector<IntegrationFactory> extra_integrations = {});

}  // namespace qarno::server
