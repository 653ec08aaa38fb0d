#pragma once

namespace tarn_wick {

// The register logger's thread body: samples the configured registers into the database for
// ever. It never throws: a fatal condition ends it with a diagnostic on standard error.
void run_register_logger();

}  // namespace tarn_wick
