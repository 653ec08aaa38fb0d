// Placeholder until the register logger lands.
#include "registers/register_logger.hpp"

namespace tarn_wick {

void run_register_logger() {}

}  // namespace tarn_wick
