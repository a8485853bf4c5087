// Entry point: the whole process runs in qarno::server::run_process.

#include "qarno-server/src/runtime.hpp"

int main() { return qarno::server::run_process(); }
