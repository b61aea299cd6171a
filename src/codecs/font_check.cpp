// The font file check. Every read below is bounds-checked against the file; each structure is walked
// the way the font library walks it (first matching table, last matching cmap record, its binary
// searches with the file's own search parameters), so a check that passes covers every address the
// library can form from the same bytes.
#include "codecs/font_check.h"

#include <cstring>

namespace morva {

namespace {

struct Bytes {
    const uint8_t* p;
    size_t n;
    bool has(uint64_t at, uint64_t count) const { return at <= n && count <= n - at; }
    uint32_t u8(size_t at) const { return p[at]; }
    uint32_t u16(size_t at) const { return uint32_t(p[at]) << 8 | p[at + 1]; }
    int32_t s16(size_t at) const { return int16_t(uint16_t(u16(at))); }
    uint32_t u32(size_t at) const {
        return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
    }
};

bool tagIs(const uint8_t* p, const char* t) { return memcmp(p, t, 4) == 0; }

bool isSingleFont(const uint8_t* p) {
    static const uint8_t trueType1[4] = {'1', 0, 0, 0}, openType1[4] = {0, 1, 0, 0};
    return memcmp(p, trueType1, 4) == 0 || tagIs(p, "typ1") || tagIs(p, "OTTO") || memcmp(p, openType1, 4) == 0 ||
           tagIs(p, "true");
}

struct Table {
    uint32_t offset;  // 0: absent (the library reads a zero offset as a missing table)
    uint32_t length;
};

// The first directory entry with the tag, as the library's table search finds it.
bool findTable(const Bytes& f, uint32_t face, const char* tag, Table& t) {
    t = Table{0, 0};
    uint32_t count = f.u16(face + 4);
    for (uint32_t i = 0; i < count; ++i) {
        size_t loc = face + 12 + 16 * size_t(i);
        if (!tagIs(f.p + loc, tag)) continue;
        t.offset = f.u32(loc + 8);
        t.length = f.u32(loc + 12);
        if (t.offset == 0) return true;
        return f.has(t.offset, t.length);
    }
    return true;
}

// ---- cmap ----------------------------------------------------------------------------------------

bool checkFormat4(const Bytes& s) {
    if (!s.has(0, 14)) return false;
    uint32_t segCount = s.u16(6) >> 1, searchRange = s.u16(8) >> 1, entrySelector = s.u16(10),
             rangeShift = s.u16(12) >> 1;
    if (segCount == 0 || !s.has(0, 16 + 8 * uint64_t(segCount))) return false;
    // The library steps the search once per unit of entrySelector: past 16 it only wastes time.
    if (entrySelector > 16) return false;
    // The search starts at rangeShift and adds searchRange/2, /4, ... : the furthest segment it can
    // reach must be one of the table's.
    uint64_t reach = rangeShift;
    for (uint32_t i = 0, r = searchRange; i < entrySelector && r; ++i) reach += (r >>= 1);
    if (reach >= segCount) return false;
    const size_t ends = 14, starts = 16 + 2 * size_t(segCount), ranges = 16 + 6 * size_t(segCount);
    for (uint32_t i = 0; i < segCount; ++i) {
        uint32_t start = s.u16(starts + 2 * i), last = s.u16(ends + 2 * i), offset = s.u16(ranges + 2 * i);
        if (offset == 0 || start > last) continue;
        uint64_t at = ranges + 2 * uint64_t(i) + offset + 2 * uint64_t(last - start);
        if (!s.has(at, 2)) return false;
    }
    return true;
}

bool checkCmap(const Bytes& f, Table cmap) {
    Bytes c{f.p + cmap.offset, cmap.length};
    if (!c.has(0, 4)) return false;
    uint32_t count = c.u16(2);
    if (!c.has(4, 8 * uint64_t(count))) return false;
    uint64_t chosen = 0;
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        size_t rec = 4 + 8 * size_t(i);
        uint32_t platform = c.u16(rec), encoding = c.u16(rec + 2);
        if ((platform == 3 && (encoding == 1 || encoding == 10)) || platform == 0) {
            chosen = c.u32(rec + 4);
            found = true;  // the last matching record wins
        }
    }
    // A zero offset makes the subtable the cmap header itself, which the library would accept.
    if (!found || chosen >= c.n) return false;
    Bytes s{c.p + chosen, size_t(c.n - chosen)};
    if (!s.has(0, 2)) return false;
    switch (s.u16(0)) {
    case 0: {
        if (!s.has(0, 4)) return false;
        uint32_t bytes = s.u16(2);
        return bytes <= 6 || s.has(0, bytes);
    }
    case 4:
        return checkFormat4(s);
    case 6:
        return s.has(0, 10) && s.has(10, 2 * uint64_t(s.u16(8)));
    case 12: case 13:
        return s.has(0, 16) && s.has(16, 12 * uint64_t(s.u32(12)));
    default:
        return false;  // formats the library cannot map
    }
}

// ---- glyf ----------------------------------------------------------------------------------------

struct GlyphWalk {
    Bytes glyf;
    const uint8_t* loca;
    bool longLoca;
    uint32_t numGlyphs;
    uint8_t* state;      // per glyph: 0 not seen, 1 being walked, 2 done
    uint32_t* vertices;  // per glyph: the most vertices its outline can produce
    uint32_t* builds;    // per glyph: outline builds its outline costs (1 plus its components' builds)
    uint8_t* flags;      // 65536 bytes of point flags
};

uint32_t locaAt(const GlyphWalk& w, uint32_t g) {
    const uint8_t* p = w.loca + (w.longLoca ? 4 : 2) * size_t(g);
    if (w.longLoca) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return (uint32_t(p[0]) << 8 | p[1]) * 2;
}

bool checkSimple(const GlyphWalk& w, const Bytes& g, int32_t contours, uint32_t& vertexBound) {
    size_t nc = size_t(contours);
    if (!g.has(10, 2 * nc + 2)) return false;
    size_t at = 10 + 2 * nc;
    uint32_t instructions = g.u16(at);
    at += 2;
    if (!g.has(at, instructions)) return false;
    at += instructions;
    uint32_t n = 1 + g.u16(10 + 2 * nc - 2);
    // Flags with their repeat counts, then the x and y coordinate streams they describe.
    uint32_t flagCount = 0, flag = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (flagCount == 0) {
            if (!g.has(at, 1)) return false;
            flag = g.u8(at++);
            if (flag & 8) {
                if (!g.has(at, 1)) return false;
                flagCount = g.u8(at++);
            }
        } else {
            --flagCount;
        }
        w.flags[i] = uint8_t(flag);
    }
    for (int axis = 0; axis < 2; ++axis) {
        const uint32_t shortBit = axis ? 4 : 2, sameBit = axis ? 32 : 16;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t need = (w.flags[i] & shortBit) ? 1 : (w.flags[i] & sameBit) ? 0 : 2;
            if (!g.has(at, need)) return false;
            at += need;
        }
    }
    // Contour starts: one that begins off the curve looks at the point after it, which must exist.
    uint32_t nextMove = 0, j = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (nextMove != i) continue;
        if (!(w.flags[i] & 1)) {
            if (i + 1 >= n) return false;
            if (w.flags[i + 1] & 1) ++i;
        }
        if (j >= nc) return false;
        nextMove = 1 + g.u16(10 + 2 * size_t(j));
        ++j;
    }
    vertexBound = n + 2 * uint32_t(nc);
    return true;
}

bool walkGlyph(GlyphWalk& w, uint32_t g, uint32_t depth);

bool checkComposite(GlyphWalk& w, const Bytes& g, uint32_t depth, uint32_t& vertexBound, uint32_t& builds) {
    size_t at = 10;
    uint64_t total = 0, cost = 1;
    for (;;) {
        if (!g.has(at, 4)) return false;
        uint32_t flags = g.u16(at), child = g.u16(at + 2);
        at += 4;
        size_t need = 0;
        if (flags & 2) need += (flags & 1) ? 4 : 2;
        if (flags & 8) need += 2;
        else if (flags & 64) need += 4;
        else if (flags & 128) need += 8;
        if (!g.has(at, need)) return false;
        at += need;
        // Every component is one more outline build, even one that names no glyph.
        ++cost;
        if (child < w.numGlyphs) {
            if (!walkGlyph(w, child, depth + 1)) return false;
            total += w.vertices[child];
            cost += w.builds[child];
            if (total > FontMaxGlyphVertices) return false;
        }
        if (cost > FontMaxGlyphComponents) return false;
        if (!(flags & 32)) break;
    }
    vertexBound = uint32_t(total);
    builds = uint32_t(cost);
    return true;
}

bool walkGlyph(GlyphWalk& w, uint32_t g, uint32_t depth) {
    if (w.state[g] == 2) return true;
    if (w.state[g] == 1 || depth > FontMaxCompositeDepth) return false;  // a cycle, or too deep
    w.state[g] = 1;
    uint32_t a = locaAt(w, g), b = locaAt(w, g + 1);
    uint32_t bound = 0, builds = 1;
    bool ok = a <= b && b <= w.glyf.n;
    if (ok && a != b) {
        Bytes glyph{w.glyf.p + a, size_t(b - a)};
        ok = glyph.has(0, 10);
        if (ok) {
            int32_t contours = glyph.s16(0);
            if (contours > 0) ok = checkSimple(w, glyph, contours, bound);
            else if (contours < 0) ok = checkComposite(w, glyph, depth, bound, builds);
        }
    }
    if (!ok) return false;
    w.vertices[g] = bound;
    w.builds[g] = builds;
    w.state[g] = 2;
    return true;
}

bool checkGlyphs(const Bytes& f, Table glyf, Table loca, bool longLoca, uint32_t numGlyphs, const HostCallbacks& cb) {
    if (glyf.offset == 0 || loca.offset == 0) return false;
    if (uint64_t(numGlyphs + 1) * (longLoca ? 4 : 2) > loca.length) return false;
    size_t stateBytes = (size_t(numGlyphs) + 15) & ~size_t(15);
    const size_t perGlyph = 4 * size_t(numGlyphs);
    uint8_t* scratch = static_cast<uint8_t*>(memAlloc(cb, stateBytes + 2 * perGlyph + 65536, 16));
    if (!scratch) return false;
    memset(scratch, 0, stateBytes);
    GlyphWalk w{Bytes{f.p + glyf.offset, glyf.length}, f.p + loca.offset, longLoca, numGlyphs, scratch,
                reinterpret_cast<uint32_t*>(scratch + stateBytes),
                reinterpret_cast<uint32_t*>(scratch + stateBytes + perGlyph), scratch + stateBytes + 2 * perGlyph};
    bool ok = true;
    for (uint32_t g = 0; g < numGlyphs && ok; ++g) ok = walkGlyph(w, g, 0);
    memFree(cb, scratch);
    return ok;
}

// ---- kerning -------------------------------------------------------------------------------------

bool checkKern(const Bytes& k) {
    if (!k.has(0, 4)) return false;
    if (k.u16(2) < 1) return true;
    if (!k.has(0, 10)) return false;
    if (k.u16(8) != 1) return true;
    return k.has(0, 12) && k.has(18, 6 * uint64_t(k.u16(10)));
}

// The largest index the coverage table can give, -1 when it gives none.
bool coverageReach(const Bytes& t, uint64_t at, int64_t& reach) {
    reach = -1;
    if (!t.has(at, 2)) return false;
    uint32_t format = t.u16(at);
    if (format != 1 && format != 2) return true;
    if (!t.has(at, 4)) return false;
    uint32_t count = t.u16(at + 2);
    if (format == 1) {
        if (!t.has(at + 4, 2 * uint64_t(count))) return false;
        reach = int64_t(count) - 1;
        return true;
    }
    if (!t.has(at + 4, 6 * uint64_t(count))) return false;
    for (uint32_t i = 0; i < count; ++i) {
        size_t r = at + 4 + 6 * size_t(i);
        uint32_t start = t.u16(r), end = t.u16(r + 2), first = t.u16(r + 4);
        if (start <= end && int64_t(first) + (end - start) > reach) reach = int64_t(first) + (end - start);
    }
    return true;
}

bool checkClassDef(const Bytes& t, uint64_t at) {
    if (!t.has(at, 2)) return false;
    uint32_t format = t.u16(at);
    if (format == 1) return t.has(at, 6) && t.has(at + 6, 2 * uint64_t(t.u16(at + 4)));
    if (format == 2) return t.has(at, 4) && t.has(at + 4, 6 * uint64_t(t.u16(at + 2)));
    return true;
}

bool checkPairSubtable(const Bytes& t, uint64_t st) {
    if (!t.has(st, 4)) return false;
    uint32_t format = t.u16(st);
    int64_t reach;
    if (!coverageReach(t, st + t.u16(st + 2), reach)) return false;
    if (reach < 0 || (format != 1 && format != 2)) return true;
    if (!t.has(st, 8)) return false;
    if (t.u16(st + 4) != 4 || t.u16(st + 6) != 0) return true;
    if (format == 1) {
        if (!t.has(st, 10)) return false;
        uint32_t sets = t.u16(st + 8);
        // The pair set offset is read before its index is compared with the count.
        if (reach >= int64_t(sets) || !t.has(st + 10, 2 * uint64_t(sets))) return false;
        for (uint32_t i = 0; i < sets; ++i) {
            uint64_t pv = st + t.u16(st + 10 + 2 * size_t(i));
            if (!t.has(pv, 2) || !t.has(pv + 2, 4 * uint64_t(t.u16(pv)))) return false;
        }
        return true;
    }
    if (!t.has(st, 16)) return false;
    if (!checkClassDef(t, st + t.u16(st + 8)) || !checkClassDef(t, st + t.u16(st + 10))) return false;
    return t.has(st + 16, 2 * uint64_t(t.u16(st + 12)) * t.u16(st + 14));
}

bool checkGpos(const Bytes& t) {
    if (!t.has(0, 4)) return false;
    if (t.u16(0) != 1 || t.u16(2) != 0) return true;
    if (!t.has(0, 10)) return false;
    uint64_t list = t.u16(8);
    if (!t.has(list, 2)) return false;
    uint32_t lookups = t.u16(list);
    if (lookups > FontMaxLookups || !t.has(list + 2, 2 * uint64_t(lookups))) return false;
    uint32_t walked = 0;
    for (uint32_t i = 0; i < lookups; ++i) {
        uint64_t lt = list + t.u16(list + 2 + 2 * size_t(i));
        if (!t.has(lt, 6)) return false;
        if (t.u16(lt) != 2) continue;
        uint32_t subtables = t.u16(lt + 4);
        walked += subtables;
        if (walked > FontMaxKernSubtables || !t.has(lt + 6, 2 * uint64_t(subtables))) return false;
        for (uint32_t s = 0; s < subtables; ++s)
            if (!checkPairSubtable(t, lt + t.u16(lt + 6 + 2 * size_t(s)))) return false;
    }
    return true;
}

}  // namespace

int64_t fontFaceOffset(const uint8_t* file, size_t length, uint32_t face) {
    Bytes f{file, length};
    if (!f.has(0, 4)) return -1;
    if (isSingleFont(file)) return 0;
    if (!tagIs(file, "ttcf")) return 0;
    if (!f.has(0, 12)) return -1;
    uint32_t version = f.u32(4);
    if (version != 0x10000 && version != 0x20000) return 0;
    int32_t count = int32_t(f.u32(8));
    if (face > 0x7FFFFFFF || int32_t(face) >= count) return 0;
    if (!f.has(12 + 4 * uint64_t(face), 4)) return -1;
    return f.u32(12 + 4 * size_t(face));
}

bool checkFont(const uint8_t* file, size_t length, uint32_t face, const HostCallbacks& cb, FontFacts* out) {
    if (!file || length < 12 || length > FontMaxFileBytes) return false;
    Bytes f{file, length};
    int64_t start = fontFaceOffset(file, length, face);
    if (start < 0 || !f.has(uint64_t(start), 12)) return false;
    uint32_t dir = uint32_t(start);
    if (!f.has(dir + 12, 16 * uint64_t(f.u16(dir + 4)))) return false;

    Table cmap, loca, head, glyf, hhea, hmtx, kern, gpos, maxp;
    if (!findTable(f, dir, "cmap", cmap) || !findTable(f, dir, "loca", loca) || !findTable(f, dir, "head", head) ||
        !findTable(f, dir, "glyf", glyf) || !findTable(f, dir, "hhea", hhea) || !findTable(f, dir, "hmtx", hmtx) ||
        !findTable(f, dir, "kern", kern) || !findTable(f, dir, "GPOS", gpos) || !findTable(f, dir, "maxp", maxp))
        return false;
    // Outlines in glyf only: faces without one carry charstring outlines, which are not accepted.
    if (!cmap.offset || !head.offset || !hhea.offset || !hmtx.offset || !maxp.offset || !glyf.offset) return false;
    if (head.length < 54 || hhea.length < 36 || maxp.length < 6) return false;

    uint32_t unitsPerEm = f.u16(head.offset + 18), locaFormat = f.u16(head.offset + 50);
    uint32_t numGlyphs = f.u16(maxp.offset + 4), longMetrics = f.u16(hhea.offset + 34);
    int32_t ascent = f.s16(hhea.offset + 4), descent = f.s16(hhea.offset + 6), lineGap = f.s16(hhea.offset + 8);
    if (unitsPerEm == 0 || locaFormat > 1 || numGlyphs == 0 || longMetrics == 0 || ascent - descent <= 0) return false;
    // Advances of glyphs past the long metrics repeat the last one; their side bearings follow.
    uint64_t metricBytes = 4 * uint64_t(longMetrics < numGlyphs ? longMetrics : numGlyphs);
    if (numGlyphs > longMetrics) metricBytes = 4 * uint64_t(longMetrics) + 2 * uint64_t(numGlyphs - longMetrics);
    if (metricBytes > hmtx.length) return false;

    if (!checkCmap(f, cmap)) return false;
    if (gpos.offset) {
        if (!checkGpos(Bytes{file + gpos.offset, gpos.length})) return false;
    } else if (kern.offset && !checkKern(Bytes{file + kern.offset, kern.length})) {
        return false;
    }
    if (!checkGlyphs(f, glyf, loca, locaFormat == 1, numGlyphs, cb)) return false;

    if (out) *out = FontFacts{dir, numGlyphs, ascent, descent, lineGap, unitsPerEm};
    return true;
}

}  // namespace morva
