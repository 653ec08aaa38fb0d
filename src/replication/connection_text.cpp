#include "replication/connection_text.hpp"

#include <cctype>
#include <vector>

namespace tarn_wick {

namespace {
constexpr std::string_view mask = "****";

struct Span {
    std::size_t begin;
    std::size_t end;
};

bool is_uri(std::string_view text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// postgresql://user:PASSWORD@host/db?...&password=PASSWORD&...
std::vector<Span> uri_passwords(std::string_view text) {
    std::vector<Span> spans;
    const std::size_t authority = text.find("://") + 3;
    const std::size_t authority_end = std::min(text.find_first_of("/?", authority), text.size());
    const std::size_t at = text.rfind('@', authority_end);
    if (at != std::string_view::npos && at >= authority) {
        const std::size_t colon = text.find(':', authority);
        if (colon < at) spans.push_back({colon + 1, at});
    }
    std::size_t parameter = text.find('?', authority);
    while (parameter != std::string_view::npos) {
        ++parameter;
        const std::size_t end = std::min(text.find('&', parameter), text.size());
        if (text.substr(parameter, end - parameter).starts_with("password="))
            spans.push_back({parameter + 9, end});
        parameter = text.find('&', parameter);
    }
    return spans;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// The end of a value that starts at `at`: a quoted one runs to its unescaped closing quote.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '\'') {
        for (++at; at < text.size() && text[at] != '\''; ++at)
            if (text[at] == '\\') ++at;
        return std::min(at + 1, text.size());
    }
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// key = value key='quoted value' ...
std::vector<Span> key_value_passwords(std::string_view text) {
    std::vector<Span> spans;
    std::size_t at = skip_spaces(text, 0);
    while (at < text.size()) {
        const std::size_t key_end = std::min(text.find_first_of("= \t\n", at), text.size());
        const std::string_view key = text.substr(at, key_end - at);
        at = skip_spaces(text, key_end);
        if (at < text.size() && text[at] == '=') at = skip_spaces(text, at + 1);
        const std::size_t end = value_end(text, at);
        if (key == "password") spans.push_back({at, end});
        at = skip_spaces(text, std::max(end, at + 1));
    }
    return spans;
}

std::vector<Span> passwords(std::string_view text) {
    return is_uri(text) ? uri_passwords(text) : key_value_passwords(text);
}

// The password as libpq reads it: percent escapes of a URI decoded, the quotes and backslashes of
// a key=value text taken away.
std::string decoded(std::string_view raw, bool uri) {
    std::string plain;
    if (!uri && raw.starts_with('\''))
        raw = raw.substr(1, raw.size() - (raw.ends_with('\'') ? 2 : 1));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (uri && raw[i] == '%' && i + 2 < raw.size() &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            plain += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (!uri && raw[i] == '\\' && i + 1 < raw.size()) {
            plain += raw[++i];
        } else {
            plain += raw[i];
        }
    }
    return plain;
}

void replace_all(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + mask.size()))
        text.replace(at, secret.size(), mask);
}
}  // namespace

std::string masked_connection_text(std::string_view connection) {
    std::string masked(connection);
    const auto spans = passwords(connection);
    // From the last, so that the earlier positions stay valid.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span)
        masked.replace(span->begin, span->end - span->begin, mask);
    return masked;
}

std::string without_passwords(std::string message, std::string_view connection) {
    for (const Span& span : passwords(connection)) {
        const std::string_view raw = connection.substr(span.begin, span.end - span.begin);
        replace_all(message, raw);
        replace_all(message, decoded(raw, is_uri(connection)));
    }
    return message;
}

}  // namespace tarn_wick
