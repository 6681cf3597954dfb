// shown.h - URLs and FFmpeg's messages as the camera shows them in log
// lines and in the status: never a secret. Header-only and free of libav,
// so that the tests compile the very same code. Thread-safe (pure functions).
//
//  - The password of the user-info (rtsp://user:PASSWORD@host/) is "***".
//  - The value of every query parameter whose name says it is a secret
//    (password, passwd, pass, pwd, pw, token, key, secret, auth, signature,
//    ..., case-insensitively; see IsSecretName) is "***", wherever the
//    parameters stand (after '?', separated by '&' or ';').
//  - In a message (ShownMessage) every URL found in the text is shown so;
//    the options FFmpeg appends to the URLs of its own transports (tcp://,
//    udp://, tls://, such as "?timeout=0") are dropped, as they are
//    FFmpeg's internal settings and not what the camera was given.
#ifndef DVR_CAMERA_SHOWN_H
#define DVR_CAMERA_SHOWN_H

#include <cctype>
#include <cstring>
#include <string>

namespace camera {

inline std::string Lowered(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True for a query parameter name that carries a secret.
inline bool IsSecretName(const std::string &name) {
    const std::string lowered = Lowered(name);
    static const char *const kWords[] = {"pass", "pwd", "token", "secret", "auth", "credential", "signature"};
    for (const char *word : kWords)
        if (lowered.find(word) != std::string::npos) return true;
    static const char *const kNames[] = {"pw", "key", "apikey", "api_key", "api-key", "accesskey",
                                         "access_key", "sig", "session", "sessionid", "sid"};
    for (const char *exact : kNames)
        if (lowered == exact) return true;
    return false;
}

// `url` with its secrets as "***" (see the file comment).
inline std::string Shown(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t authority = scheme + 3;
    // The authority ends at the first '/', '?' or '#' (as FFmpeg splits URLs).
    size_t authorityEnd = url.find_first_of("/?#", authority);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    std::string shown = url.substr(0, authority);
    const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authority) {
        const size_t colon = url.find(':', authority);
        if (colon != std::string::npos && colon < at)
            shown += url.substr(authority, colon + 1 - authority) + "***";
        else
            shown += url.substr(authority, at - authority);
        shown += url.substr(at, authorityEnd - at);
    } else {
        shown += url.substr(authority, authorityEnd - authority);
    }
    const size_t query = url.find('?', authorityEnd);
    const size_t fragment = url.find('#', authorityEnd);
    const size_t queryEnd = fragment == std::string::npos || fragment < query ? url.size() : fragment;
    if (query == std::string::npos || (fragment != std::string::npos && fragment < query))
        return shown + url.substr(authorityEnd);
    shown += url.substr(authorityEnd, query + 1 - authorityEnd);
    // name=value pairs separated by '&' or ';'
    size_t at2 = query + 1;
    while (at2 <= queryEnd) {
        size_t end = url.find_first_of("&;", at2);
        if (end == std::string::npos || end > queryEnd) end = queryEnd;
        const std::string pair = url.substr(at2, end - at2);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && IsSecretName(pair.substr(0, equals)))
            shown += pair.substr(0, equals + 1) + "***";
        else
            shown += pair;
        if (end >= queryEnd) break;
        shown += url[end];
        at2 = end + 1;
    }
    return shown + url.substr(queryEnd);
}

// A message (FFmpeg's, or any text) with every URL in it shown as Shown
// does, and the options of FFmpeg's transport URLs dropped. A URL starts at
// its scheme's letters before "://" and ends at white space, a quote or a
// bracket.
inline std::string ShownMessage(const std::string &text) {
    std::string shown;
    size_t done = 0;
    for (size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", done)) {
        size_t start = mark;
        while (start > done &&
               (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                text[start - 1] == '-' || text[start - 1] == '.'))
            --start;
        size_t end = text.find_first_of(" \t\r\n'\"<>()[]{},", mark);
        if (end == std::string::npos) end = text.size();
        std::string url = text.substr(start, end - start);
        const std::string scheme = Lowered(url.substr(0, mark - start));
        if (scheme == "tcp" || scheme == "udp" || scheme == "tls" || scheme == "unix") {
            const size_t options = url.find('?');
            if (options != std::string::npos) url.resize(options);
        }
        shown += text.substr(done, start - done) + Shown(url);
        done = end;
    }
    return shown + text.substr(done);
}

}  // namespace camera

#endif
