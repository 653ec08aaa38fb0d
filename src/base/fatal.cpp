/*
 * Prints the message before exit_now, because nothing after that call runs.
 */
#include "base/fatal.hpp"

#include "base/output.hpp"

namespace tarn_wick {

void fatal_error(std::string_view message) {
    print_diagnostic(message);
    exit_now(1);
}

}  // namespace tarn_wick
