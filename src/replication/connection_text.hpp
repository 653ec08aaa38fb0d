#pragma once
// The connection text of replicate_to as it may be shown: a password in it, in a URI or in
// key=value form, never reaches the output or a log record.

#include <string>
#include <string_view>

namespace tarn_wick {

// `connection` with every password in it replaced by "****".
std::string masked_connection_text(std::string_view connection);

// `message` (libpq's, which may quote pieces of the text) with every password of `connection`
// replaced by "****".
std::string without_passwords(std::string message, std::string_view connection);

}  // namespace tarn_wick
