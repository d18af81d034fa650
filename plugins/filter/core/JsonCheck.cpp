// The JSON checks that allocate nothing (JsonCheck.h).
#include "JsonCheck.h"

#include <cstring>

namespace {

// The longest number accepted, in characters.
enum { kJsonNumberLength = 63 };

const char* jsonSpace(const char* p) {
    while (*p != '\0' && static_cast<unsigned char>(*p) <= 32) ++p;
    return p;
}

// Each of these returns the end of what it read, or null when it is not that.
const char* jsonValue(const char* p, int depth, int limit);

const char* jsonHex4(const char* p, unsigned* code) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i, ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return nullptr;
        v = v * 16 + unsigned(digit);
    }
    *code = v;
    return p;
}

const char* jsonString(const char* p) {
    if (*p++ != '"') return nullptr;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20) return nullptr;  // also the end of the text
        if (c != '\\') {
            ++p;
            continue;
        }
        const char e = p[1];
        if (e != 'u') {
            if (!strchr("\"\\/bfnrt", e) || e == '\0') return nullptr;
            p += 2;
            continue;
        }
        unsigned code = 0;
        if (!(p = jsonHex4(p + 2, &code))) return nullptr;
        if (code >= 0xdc00 && code <= 0xdfff) return nullptr;
        if (code >= 0xd800 && code <= 0xdbff) {
            unsigned low = 0;
            if (p[0] != '\\' || p[1] != 'u' || !(p = jsonHex4(p + 2, &low))) return nullptr;
            if (low < 0xdc00 || low > 0xdfff) return nullptr;
        }
    }
}

const char* jsonNumber(const char* p) {
    const char* begin = p;
    if (*p == '-') ++p;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (*p >= '0' && *p <= '9') ++p;
    } else {
        return nullptr;
    }
    if (*p == '.') {
        if (!(*++p >= '0' && *p <= '9')) return nullptr;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!(*p >= '0' && *p <= '9')) return nullptr;
        while (*p >= '0' && *p <= '9') ++p;
    }
    return p - begin <= kJsonNumberLength ? p : nullptr;
}

// The members of an array (`close` ']') or an object ('}') after its opener.
const char* jsonMembers(const char* p, char close, int depth, int limit) {
    p = jsonSpace(p);
    if (*p == close) return p + 1;
    for (;;) {
        if (close == '}') {
            if (!(p = jsonString(p))) return nullptr;
            p = jsonSpace(p);
            if (*p++ != ':') return nullptr;
        }
        if (!(p = jsonValue(p, depth + 1, limit))) return nullptr;
        p = jsonSpace(p);
        if (*p == close) return p + 1;
        if (*p++ != ',') return nullptr;
        p = jsonSpace(p);
    }
}

const char* jsonValue(const char* p, int depth, int limit) {
    if (depth > limit) return nullptr;
    p = jsonSpace(p);
    switch (*p) {
        case '{':
            return jsonMembers(p + 1, '}', depth, limit);
        case '[':
            return jsonMembers(p + 1, ']', depth, limit);
        case '"':
            return jsonString(p);
        case 'n':
            return strncmp(p, "null", 4) == 0 ? p + 4 : nullptr;
        case 't':
            return strncmp(p, "true", 4) == 0 ? p + 4 : nullptr;
        case 'f':
            return strncmp(p, "false", 5) == 0 ? p + 5 : nullptr;
        default:
            return jsonNumber(p);
    }
}

}  // namespace

bool Filter::nestsDeeperThan(const char* text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (in_string) {
            if (*p == '\\' && p[1] != '\0')
                ++p;
            else if (*p == '"')
                in_string = false;
        } else if (*p == '"') {
            in_string = true;
        } else if (*p == '[' || *p == '{') {
            if (++depth > limit) return true;
        } else if ((*p == ']' || *p == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

bool Filter::isJsonText(const char* text, int depth_limit) {
    if (strncmp(text, "\xef\xbb\xbf", 3) == 0) text += 3;
    return jsonValue(text, 0, depth_limit) != nullptr;
}
