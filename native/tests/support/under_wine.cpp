/*
 * Reads KEST_UNDER_WINE at each call; unset or anything but exactly "1" means false.
 */
#include "support/under_wine.h"

#include <cstdlib>
#include <string_view>

namespace kest::test {

bool running_under_wine() {
    const char* value = std::getenv("KEST_UNDER_WINE");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace kest::test
