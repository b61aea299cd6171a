/*
 * Decodes UTF-8 by hand into 32-bit code points, appending to the caller's vector and stopping at
 * the first sequence it rejects.
 */
#include "text_values.h"

namespace morva::tool {

bool textCodePoints(const std::string& s, std::vector<uint32_t>& out, bool backslashBreaks) {
    for (size_t i = 0; i < s.size();) {
        if (backslashBreaks && s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out.push_back(10);
            i += 2;
            continue;
        }
        const uint8_t b = uint8_t(s[i]);
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + size_t(n) > s.size()) return false;
        // Keeps the lead byte's payload bits; the loop below adds six per continuation byte. C3 A9
        // gives C3 & 1F = 3, then 3 << 6 | 29 = E9.
        uint32_t cp = n == 1 ? b : b & (0x7Fu >> n);
        for (int k = 1; k < n; ++k) {
            const uint8_t c = uint8_t(s[i + size_t(k)]);
            if ((c >> 6) != 2) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += size_t(n);
    }
    out.push_back(0);
    return true;
}

}  // namespace morva::tool
