#include "qarno-core/src/utils/logger_init.hpp"

int main() {
  qarno::core::utils::init_logger();
  return 0;
}
