#include "arguments.h"

#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morva::tool {

namespace {

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool parseU32(const std::string& s, uint32_t& out) {
    if (!allDigits(s) || s.size() > 10) return false;
    const unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        parts.push_back(trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

bool parseFloat(const std::string& s, float& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const float v = strtof(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parseInt(const std::string& s, uint32_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(s.c_str(), &end, 0);
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    if (v < INT32_MIN || v > int64_t(UINT32_MAX)) return false;
    out = uint32_t(v);
    return true;
}

bool validName(const std::string& s) {
    if (s.empty() || !(isalpha(uint8_t(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isalnum(uint8_t(c)) || c == '_')) return false;
    return true;
}

}  // namespace

std::string InputRef::text() const {
    switch (kind) {
        case Index: return std::string("#").append(std::to_string(number));
        case Id: return std::to_string(number);
        default: return name;
    }
}

bool parseAssignment(const std::string& argument, Assignment& out, std::string& error) {
    const size_t eq = argument.find('=');
    if (eq == std::string::npos) {
        error = "'" + argument + "' is not of the form input=value";
        return false;
    }
    const std::string target = trim(argument.substr(0, eq));
    out.value = argument.substr(eq + 1);
    if (target.empty()) {
        error = "'" + argument + "' names no input before '='";
        return false;
    }
    if (target[0] == '#') {
        out.target.kind = InputRef::Index;
        if (!parseU32(target.substr(1), out.target.number)) {
            error = "'" + target + "' is not an input index (#0, #1, ...)";
            return false;
        }
    } else if (target[0] >= '0' && target[0] <= '9') {
        out.target.kind = InputRef::Id;
        if (!parseU32(target, out.target.number)) {
            error = "'" + target + "' is not an input identifier (a number below 2^32)";
            return false;
        }
    } else {
        out.target.kind = InputRef::Name;
        if (!validName(target)) {
            error = "'" + target + "' is not an input name (letters, digits and _)";
            return false;
        }
        out.target.name = target;
    }
    if (out.value.empty()) {
        error = "'" + argument + "' gives no value after '='";
        return false;
    }
    return true;
}

uint32_t valueWordCount(uint32_t t) {
    switch (t) {
        case 0: case 4: return 1;
        case 1: case 8: return 2;
        case 2: case 9: return 3;
        case 3: case 10: return 4;
        default: return 0;
    }
}

bool isFloatType(uint32_t t) { return t <= 3; }
bool isIntType(uint32_t t) { return t == 4 || (t >= 8 && t <= 10); }

std::string inputTypeName(uint32_t t) {
    static const char* const kNames[] = {"float", "vec2", "vec3", "vec4", "int", "image",
                                         "pointer", "font", "ivec2", "ivec3", "ivec4"};
    if (t < sizeof kNames / sizeof kNames[0]) return kNames[t];
    return "type " + std::to_string(t);
}

bool encodeValue(uint32_t inputType, const std::string& text, std::vector<uint32_t>& words, std::string& error) {
    const uint32_t n = valueWordCount(inputType);
    if (n == 0) {
        error = "an input of type " + inputTypeName(inputType) + " takes no numbers" +
                (inputType == 5 ? " (use --image)" : "");
        return false;
    }
    const std::vector<std::string> parts = splitCommas(text);
    if (parts.size() != n) {
        error = "a " + inputTypeName(inputType) + " input takes " + std::to_string(n) + (n == 1 ? " number" : " numbers") +
                ", '" + text + "' gives " + std::to_string(parts.size());
        return false;
    }
    std::vector<uint32_t> w;
    for (const std::string& p : parts) {
        uint32_t word = 0;
        if (isFloatType(inputType)) {
            float f;
            if (!parseFloat(p, f)) {
                error = "'" + p + "' is not a finite number";
                return false;
            }
            memcpy(&word, &f, 4);
        } else if (!parseInt(p, word)) {
            error = "'" + p + "' is not a whole number in the 32-bit range";
            return false;
        }
        w.push_back(word);
    }
    words = std::move(w);
    return true;
}

std::string formatValue(uint32_t inputType, const uint32_t* words) {
    std::string s;
    for (uint32_t i = 0; i < valueWordCount(inputType); ++i) {
        if (i) s += ",";
        if (isFloatType(inputType)) {
            float f;
            memcpy(&f, &words[i], 4);
            char buf[32];
            snprintf(buf, sizeof buf, "%g", double(f));
            s += buf;
        } else {
            s += std::to_string(int32_t(words[i]));
        }
    }
    return s;
}

bool parseSize(const std::string& text, uint32_t& width, uint32_t& height, std::string& error) {
    const size_t x = text.find_first_of("xX");
    const std::string a = text.substr(0, x), b = x == std::string::npos ? a : text.substr(x + 1);
    uint32_t w, h;
    if (!parseU32(a, w) || !parseU32(b, h)) {
        error = "'" + text + "' is not a size (WxH, e.g. 512x512)";
        return false;
    }
    for (uint32_t s : {w, h}) {
        if (s < 16 || s > 16384 || (s & (s - 1)) != 0) {
            error = "size '" + text + "': every side must be a power of two from 16 to 16384";
            return false;
        }
    }
    width = w;
    height = h;
    return true;
}

bool parseBytes(const std::string& text, uint64_t& bytes, std::string& error) {
    std::string digits = text;
    uint32_t shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            default: break;
        }
        if (shift) digits.pop_back();
    }
    if (!allDigits(digits) || digits.size() > 19) {
        error = "'" + text + "' is not a byte count (e.g. 268435456, 256M, 2G)";
        return false;
    }
    const unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    if (shift && v > (UINT64_MAX >> shift)) {
        error = "'" + text + "' is too large";
        return false;
    }
    bytes = uint64_t(v) << shift;
    return true;
}

}  // namespace morva::tool
