/*
 * Builds one line such as "... (byte buffers): out of memory", writes it to standard error and
 * ends the process through _Exit, which skips destructors.
 */
#include "bridge/fatal.h"

#include <cstdlib>
#include <string>

#include "platform/stderr.h"

namespace kest::bridge {

void fatal_request(std::string_view entry_point, std::string_view what) {
    std::string line = "kest_lib_corvane: fatal: request outside the interface (";
    line.append(entry_point).append("): ").append(what).push_back('\n');
    platform::write_stderr(line);
    std::_Exit(kFatalExitCode);
}

}  // namespace kest::bridge
