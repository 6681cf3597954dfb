// json_text.h - the JSON text of dvr-plugin-check's --json report: string
// escaping and two small builders. Values are kept as finished JSON text, so
// pieces built in one process can be put together in another.
#ifndef DVRCORE_PLUGIN_CHECK_JSON_TEXT_H
#define DVRCORE_PLUGIN_CHECK_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plugincheck {

// `length` bytes as a quoted JSON string. Valid UTF-8 is kept as it is;
// quotes, backslashes and control characters are escaped, and every byte
// that is not part of a valid UTF-8 sequence becomes \u00XX (its value as a
// code point), so any bytes give valid JSON.
std::string JsonString(const void *bytes, size_t length);
std::string JsonString(const std::string &bytes);

// An array of JSON values (each already JSON text), or of strings.
std::string JsonArray(const std::vector<std::string> &values);
std::string JsonStrings(const std::vector<std::string> &texts);

// An object built member by member, in order; Text() is the finished JSON.
class JsonObject {
public:
    JsonObject &Str(const char *key, const std::string &text);
    JsonObject &Num(const char *key, int64_t value);
    JsonObject &Bool(const char *key, bool value);
    JsonObject &Null(const char *key);
    JsonObject &Raw(const char *key, const std::string &json);  // a finished JSON value
    std::string Text() const { return "{" + members_ + "}"; }

private:
    std::string members_;
};

}  // namespace plugincheck

#endif  // DVRCORE_PLUGIN_CHECK_JSON_TEXT_H
