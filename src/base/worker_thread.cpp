/*
 * Puts a fixed prefix before the failure text and prints both as one diagnostic.
 */
#include "base/worker_thread.hpp"

#include <string>

#include "base/output.hpp"

namespace tarn_wick {

void report_thread_end(std::string_view what) {
    print_diagnostic(std::string("thread ended abnormally: ").append(what));
}

}  // namespace tarn_wick
