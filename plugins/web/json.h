// json.h - a JSON string of a text, for the web plugin's answers.
#pragma once

#include <cstdio>
#include <string>

namespace web {

// Quotes, backslashes and control characters escaped, and every byte that
// is not printable ASCII as \u00XX: the names and texts here are ASCII,
// and whatever else comes (a plugin's name, a recorder's message) stays
// valid JSON.
inline std::string Json(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7e) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace web
