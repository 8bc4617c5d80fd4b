/*
 * Puts the name into a fixed greeting; an empty one gives "Hello, !".
 */
#include <fmt/format.h>

#include "api/scrcpy_api.h"

namespace kest::api {

std::string greet(std::string name) { return fmt::format("Hello, {}!", name); }

}  // namespace kest::api
