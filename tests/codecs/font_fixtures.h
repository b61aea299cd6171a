// Test support: a tiny TrueType font built table by table, so tests can break one field at a time.
// Glyphs: 0 empty, 1 a square (A), 2 a triangle (B), 3 a composite of glyph 1 moved right (C).
// 1000 units per em, ascent 800, descent -200, line gap 100, every advance 600.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace morva::test {

struct FontBuilder {
    std::map<std::string, std::vector<uint8_t>> tables;
    uint16_t unitsPerEm = 1000;
    int16_t ascent = 800, descent = -200, lineGap = 100;

    static void be16(std::vector<uint8_t>& b, uint32_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    }
    static void be32(std::vector<uint8_t>& b, uint32_t v) {
        be16(b, v >> 16);
        be16(b, v & 0xFFFF);
    }
    static void set16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 8);
        b[at + 1] = uint8_t(v);
    }

    static std::vector<uint8_t> simpleGlyph(const std::vector<std::pair<int, int>>& pts) {
        std::vector<uint8_t> g;
        be16(g, 1);
        for (int i = 0; i < 4; ++i) be16(g, 0);
        be16(g, uint32_t(pts.size() - 1));  // end point of the one contour
        be16(g, 0);                         // no instructions
        for (size_t i = 0; i < pts.size(); ++i) g.push_back(1);  // on the curve, long coordinates
        int last = 0;
        for (auto& p : pts) be16(g, uint16_t(int16_t(p.first - last))), last = p.first;
        last = 0;
        for (auto& p : pts) be16(g, uint16_t(int16_t(p.second - last))), last = p.second;
        // Boxes: x0 y0 x1 y1.
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -(1 << 20), y1 = -(1 << 20);
        for (auto& p : pts) {
            x0 = std::min(x0, p.first), y0 = std::min(y0, p.second);
            x1 = std::max(x1, p.first), y1 = std::max(y1, p.second);
        }
        set16(g, 2, uint16_t(int16_t(x0)));
        set16(g, 4, uint16_t(int16_t(y0)));
        set16(g, 6, uint16_t(int16_t(x1)));
        set16(g, 8, uint16_t(int16_t(y1)));
        return g;
    }
    static std::vector<uint8_t> compositeGlyph(uint16_t child, int16_t dx, int16_t dy, uint16_t extraFlags = 0) {
        std::vector<uint8_t> g;
        be16(g, 0xFFFF);  // -1 contours
        be16(g, uint16_t(int16_t(dx + 50)));
        be16(g, 0);
        be16(g, uint16_t(int16_t(dx + 450)));
        be16(g, 700);
        be16(g, 3 | extraFlags);  // word arguments, x/y offsets
        be16(g, child);
        be16(g, uint16_t(dx));
        be16(g, uint16_t(dy));
        return g;
    }

    std::vector<std::vector<uint8_t>> glyphs;

    FontBuilder() {
        glyphs.push_back({});
        glyphs.push_back(simpleGlyph({{50, 0}, {450, 0}, {450, 700}, {50, 700}}));
        glyphs.push_back(simpleGlyph({{50, 0}, {550, 0}, {300, 700}}));
        glyphs.push_back(compositeGlyph(1, 100, 0));
    }

    // Rebuilds the tables from the glyphs and the metrics (then tests may patch `tables`).
    void makeTables() {
        std::vector<uint8_t> glyf, loca;
        for (auto& g : glyphs) {
            be32(loca, uint32_t(glyf.size()));
            glyf.insert(glyf.end(), g.begin(), g.end());
            while (glyf.size() % 4) glyf.push_back(0);
        }
        be32(loca, uint32_t(glyf.size()));
        const uint32_t n = uint32_t(glyphs.size());
        std::vector<uint8_t> head(54, 0);
        set16(head, 0, 1);
        set16(head, 18, unitsPerEm);
        set16(head, 50, 1);  // long loca offsets
        std::vector<uint8_t> hhea(36, 0);
        set16(hhea, 0, 1);
        set16(hhea, 4, uint16_t(ascent));
        set16(hhea, 6, uint16_t(descent));
        set16(hhea, 8, uint16_t(lineGap));
        set16(hhea, 34, n);
        std::vector<uint8_t> hmtx;
        for (uint32_t i = 0; i < n; ++i) be16(hmtx, 600), be16(hmtx, 50);
        std::vector<uint8_t> maxp(6, 0);
        set16(maxp, 0, 0);
        set16(maxp, 2, 0x5000);
        set16(maxp, 4, n);
        // cmap: one Windows Unicode record, format 4 with 'A'..'C' and the closing segment.
        std::vector<uint8_t> cmap;
        be16(cmap, 0);
        be16(cmap, 1);
        be16(cmap, 3);
        be16(cmap, 1);
        be32(cmap, 12);
        std::vector<uint8_t> f4;
        be16(f4, 4);
        be16(f4, 0);  // length, patched below
        be16(f4, 0);
        be16(f4, 4);  // segCountX2
        be16(f4, 4);  // searchRange
        be16(f4, 1);  // entrySelector
        be16(f4, 0);  // rangeShift
        be16(f4, 'C');
        be16(f4, 0xFFFF);
        be16(f4, 0);
        be16(f4, 'A');
        be16(f4, 0xFFFF);
        be16(f4, uint16_t(int16_t(1 - 'A')));
        be16(f4, 1);
        be16(f4, 0);
        be16(f4, 0);
        set16(f4, 2, uint16_t(f4.size()));
        cmap.insert(cmap.end(), f4.begin(), f4.end());
        // kern: one horizontal format-0 subtable with the pair (A, B) = -100.
        std::vector<uint8_t> kern;
        be16(kern, 0);
        be16(kern, 1);
        be16(kern, 0);
        be16(kern, 20);
        be16(kern, 1);  // horizontal, format 0
        be16(kern, 1);  // one pair
        be16(kern, 6);
        be16(kern, 0);
        be16(kern, 0);
        be16(kern, 1);
        be16(kern, 2);
        be16(kern, uint16_t(int16_t(-100)));
        tables = {{"cmap", cmap}, {"glyf", glyf}, {"head", head}, {"hhea", hhea},
                  {"hmtx", hmtx}, {"kern", kern}, {"loca", loca}, {"maxp", maxp}};
    }

    // The file: offset table, directory in tag order, tables 4-aligned.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f;
        be32(f, 0x00010000);
        be16(f, uint16_t(tables.size()));
        be16(f, 0);
        be16(f, 0);
        be16(f, 0);
        size_t at = 12 + 16 * tables.size();
        std::vector<uint8_t> body;
        for (auto& [tag, t] : tables) {
            f.insert(f.end(), tag.begin(), tag.end());
            be32(f, 0);
            be32(f, uint32_t(at + body.size()));
            be32(f, uint32_t(t.size()));
            body.insert(body.end(), t.begin(), t.end());
            while (body.size() % 4) body.push_back(0);
        }
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }

    std::vector<uint8_t> build() {
        makeTables();
        return bytes();
    }
};

// Directory entry of a table in a file `bytes()` made: offset and length fields' positions.
inline size_t directoryEntry(const std::vector<uint8_t>& f, const char* tag) {
    uint32_t n = uint32_t(f[4]) << 8 | f[5];
    for (uint32_t i = 0; i < n; ++i)
        if (memcmp(f.data() + 12 + 16 * i, tag, 4) == 0) return 12 + 16 * i;
    return 0;
}
inline uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}
inline void put32be(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = uint8_t(v >> 24);
    f[at + 1] = uint8_t(v >> 16);
    f[at + 2] = uint8_t(v >> 8);
    f[at + 3] = uint8_t(v);
}
inline uint32_t tableOffset(const std::vector<uint8_t>& f, const char* tag) { return get32(f, directoryEntry(f, tag) + 8); }

// A file's bytes in a heap block of exactly its size, so a read past the end is caught.
struct ExactBytes {
    uint8_t* p;
    size_t n;
    explicit ExactBytes(const std::vector<uint8_t>& b) : p(static_cast<uint8_t*>(malloc(b.size() ? b.size() : 1))), n(b.size()) {
        if (!b.empty()) memcpy(p, b.data(), b.size());
    }
    ~ExactBytes() { free(p); }
    ExactBytes(const ExactBytes&) = delete;
    ExactBytes& operator=(const ExactBytes&) = delete;
};

// Reads a whole file ("" when it cannot be read).
inline std::vector<uint8_t> readFileBytes(const char* path) {
    std::vector<uint8_t> b;
    if (FILE* f = fopen(path, "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
        fclose(f);
    }
    return b;
}

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

}  // namespace morva::test
