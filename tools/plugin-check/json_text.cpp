// json_text.cpp - see json_text.h.
#include "json_text.h"

#include <cstdio>

namespace plugincheck {

namespace {

// Length of the valid UTF-8 sequence at p (at most `left` bytes), or 0 when
// the bytes there are not one: a stray continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF, or a sequence cut short.
size_t Utf8SequenceLength(const unsigned char *p, size_t left) {
    // p[0] is read without a check, so the caller must pass at least one byte.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // overlong below U+0800
        if (c == 0xED) high = 0x9F;  // U+D800..U+DFFF are surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;   // overlong below U+10000
        if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // Covers 0x80 to 0xBF (continuation bytes), 0xC0 and 0xC1 (they could only start overlong
        // forms) and 0xF5 upwards (beyond U+10FFFF).
        return 0;
    }
    // The length test must come first, as it keeps p[1] and the loop below inside the buffer. ED
    // A0 80, which would be U+D800, fails because A0 is above the lowered limit 9F.
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

void AppendEscape(std::string &out, unsigned char byte) {
    // The escape takes six characters and a NUL, so it fits.
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
    out += escaped;
}

}  // namespace

std::string JsonString(const void *bytes, size_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    std::string out = "\"";
    for (size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        // The continue in each case resumes the for loop, skipping the checks below.
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        // JSON demands escapes just below 0x20; DEL is escaped as well, though JSON would allow it
        // raw.
        if (c < 0x20 || c == 0x7F) {
            AppendEscape(out, c);
            ++i;
            continue;
        }
        const size_t sequence = Utf8SequenceLength(p + i, length - i);
        if (sequence == 0) {
            AppendEscape(out, c);
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p + i), sequence);
        i += sequence;
    }
    out += "\"";
    return out;
}

std::string JsonString(const std::string &bytes) { return JsonString(bytes.data(), bytes.size()); }

std::string JsonArray(const std::vector<std::string> &values) {
    std::string out = "[";
    // The elements are inserted unchecked and unquoted, so plain text must go through JsonStrings
    // instead. An empty list gives [].
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    return out + "]";
}

std::string JsonStrings(const std::vector<std::string> &texts) {
    std::vector<std::string> values;
    values.reserve(texts.size());
    for (const std::string &text : texts) values.push_back(JsonString(text));
    return JsonArray(values);
}

// The other setters end here, so this alone places commas. Str("a", "x") then Num("b", 2) leaves
// "a":"x","b":2 in members_, and Text() adds the braces. A repeated key is not detected: both
// members are written.
JsonObject &JsonObject::Raw(const char *key, const std::string &json) {
    if (!members_.empty()) members_ += ",";
    members_ += JsonString(std::string(key)) + ":" + json;
    return *this;
}

JsonObject &JsonObject::Str(const char *key, const std::string &text) { return Raw(key, JsonString(text)); }
JsonObject &JsonObject::Num(const char *key, int64_t value) { return Raw(key, std::to_string(value)); }
JsonObject &JsonObject::Bool(const char *key, bool value) { return Raw(key, value ? "true" : "false"); }
JsonObject &JsonObject::Null(const char *key) { return Raw(key, "null"); }

}  // namespace plugincheck
