#include "qarno-ai/src/init.hpp"

namespace qarno::ai {

boost::asio::awaitable<void> init() { co_return; }

}  // namespace qarno::ai
