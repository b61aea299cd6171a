// Pattern scatter node: decoding of its record, the setup (background, pattern images and their
// reduced copies, input image views), the pre-pass over the element tree and the tree walk that
// places patterns, on the render thread and on the worker slots the scheduler lends it.
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "nodes/generators/pattern.h"
#include "nodes/generators/pattern_sched.h"
#include "nodes/generators/pixel.h"
#include "state/context.h"
#include "state/handle_record.h"

namespace morva {

// Turns one node record into an image: decodePattern reads the parameters, and setupPattern makes
// the result image, fills the background and runs a pre-pass over the element tree to learn its
// height and which shapes and image modes occur. It then opens the scheduler and walks the tree
// from the root, where evalElement and evalQuadrant recurse and placePattern writes primitives
// into the scheduler's bins. Subtrees handed to other slots come back in through
// evaluatePatternSpawn. All walkers share one PatternScatter, in which only the visit counter
// changes during the walk. schedFinish must return before that struct and the held images go away.
const NodeTypeOps kPatternNodeOps = {decodePattern, setupPattern, nullptr};

// Indexed by the child's depth modulo 16 and paired with the same entry of kQuadrantSeedAdd.
// Changing an entry changes the seeds of all quadrant children at that depth and of what lies
// below them.
const uint32_t kQuadrantSeedMul[16] = {
    0x63DC7A18, 0x4019CF16, 0x6454A406, 0x7F13AC69, 0x5CA1EBE2, 0x7527BAB1, 0x6AC690C5, 0x5CDCFAA7,
    0x7549D83B, 0x613B9CA8, 0x7A3FFD4B, 0x56470DA9, 0x6A364C22, 0x5A76F899, 0x7C3448BE, 0x62AFDC7A,
};
const uint32_t kQuadrantSeedAdd[16] = {
    0xCD5B, 0xCD93, 0xCDC1, 0xCDE7, 0xCE0B, 0xCE47, 0xCE7B, 0xCC19,
    0xCC41, 0xCC61, 0xCC9B, 0xCCE5, 0xCD1F, 0xCD3F, 0xCBDD, 0xCAD9,
};

namespace {

// Copies the bytes because offsets in the package need not be 4-aligned.
uint32_t rd32u(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// An element of `bytes` bytes at `offset`, or null when it does not lie wholly inside the package.
const uint8_t* elementAt(const uint8_t* base, size_t size, uint32_t offset, size_t bytes) {
    // Offset 0 means no element. The subtraction comes after the comparison with size, so it
    // cannot wrap: with size 100 and 4 bytes wanted, offset 96 leaves 4 and passes, offset 97
    // leaves 3 and gives null.
    if (offset == 0 || offset > size || size - offset < bytes) return nullptr;
    return base + offset;
}

// Taken from the top three bits of an element's first byte. Values 3 to 7 have no name here and
// are all handled as the repeat element by the final else branches.
enum ElementKind : uint32_t { KindQuadrant = 0, KindSwitch = 1, KindSelect = 2 };

// ---- pre-pass ----

struct Scan {
    const uint8_t* base;
    size_t size;
    uint64_t visits;
    PatternTreeInfo info;
};

// Elements may be shared, and a shared one is scanned once per path. Ten levels of quadrants whose
// four offsets name the same child already give 4^10 = 1048576 paths, which is this limit.
constexpr uint64_t ScanVisits = 1u << 20;

// Largest number of quadrants on a path from this element.
uint32_t scanElement(Scan& s, uint32_t offset, uint32_t nesting) {
    if (!offset) return 0;
    // The nesting limit also ends trees that refer back to themselves. A cut branch counts as
    // height 0, so the height found may then be too small.
    if (nesting >= PatternMaxNesting || ++s.visits > ScanVisits) {
        s.info.truncated = true;
        return 0;
    }
    // Four bytes are enough to read the kind and flags; each branch then checks the full length
    // that those imply.
    const uint8_t* e = elementAt(s.base, s.size, offset, 4);
    if (!e) return 0;
    const uint32_t kind = e[0] >> 5;
    uint32_t best = 0;
    auto child = [&](uint32_t off) {
        const uint32_t q = scanElement(s, off, nesting + 1);
        if (q > best) best = q;
    };
    if (kind == KindQuadrant) {
        const uint8_t desc = e[2];
        const bool one = (desc & 8) != 0;
        if (!elementAt(s.base, s.size, offset, one ? 12 : 24)) return 0;
        const uint32_t sel = desc & 3, mode = desc >> 4;
        // A quadrant with another selector places nothing but still counts towards the height.
        if (sel == 1 && e[3] < 15) s.info.shapeKinds |= 1u << shapeKind(e[3], mode & 1);
        if (sel == 2) s.info.imageModes |= 1u << mode;
        if ((sel == 1 || sel == 2) && (mode & 1)) s.info.orderDependent = true;
        // The single child serves all four quadrants, so one scan gives the same height at a
        // quarter of the visits.
        if (one) {
            child(rd32u(e + 8));
        } else {
            for (int i = 0; i < 4; ++i) child(rd32u(e + 8 + 4 * i));
        }
        return best + 1;
    }
    if (kind == KindSwitch) {
        if (!elementAt(s.base, s.size, offset, 16)) return 0;
        // Which branch is taken is known only when the routine runs, so both are scanned and the
        // higher one counts.
        child(rd32u(e + 4));
        child(rd32u(e + 8));
    } else if (kind == KindSelect) {
        const uint32_t n = e[3];
        if (!elementAt(s.base, s.size, offset, 8 + 4 * size_t(n))) return 0;
        for (uint32_t i = 0; i < n; ++i) child(rd32u(e + 8 + 4 * i));
    } else {
        if (!elementAt(s.base, s.size, offset, (e[0] & 0x10) ? 16 : 12)) return 0;
        child(rd32u(e + 4));
        child(rd32u(e + 8));
    }
    return best;
}

}  // namespace

PatternTreeInfo scanPatternTree(const uint8_t* base, size_t size, uint32_t rootOffset) {
    Scan s{base, size, 0, PatternTreeInfo{}};
    const uint32_t q = scanElement(s, rootOffset, 0);
    // Height is the number of quadrant levels below the first one: 0 for a lone quadrant as well
    // as for a tree without any.
    s.info.height = q ? q - 1 : 0;
    return s.info;
}

void levelIntensity(float r, uint32_t h, float& root, float& factor) {
    // Without a usable ratio every level keeps full intensity instead of sharing a total of 1.
    if (r == 0.0f || std::isnan(r)) {
        root = 1.0f;
        factor = 1.0f;
    } else if (r == 1.0f) {
        root = 1.0f / float(h + 1);
        factor = 1.0f;
    } else {
        // p becomes r to the power h + 1, which makes the levels root, root * r, root * r^2 and so
        // on add up to 1. With r = 0.5 and h = 2, p is 0.125 and root 0.5 / 0.875 = 0.571, giving
        // 0.571 + 0.286 + 0.143. A ratio of 1 would divide zero by zero here, hence its own
        // branch.
        float p = r;
        for (uint32_t i = 0; i < h; ++i) p *= r;
        root = (1.0f - r) / (1.0f - p);
        factor = r;
    }
}

// ---- the walk ----

struct PatternScatter {
    const uint8_t* base;
    size_t size;
    ScatterMapping map;
    float factor;
    uint32_t imageCount;      // images with bins
    // Full length of the record's list, which may exceed imageCount. A computed image index is
    // clamped to this length first, and one at or beyond imageCount then draws nothing.
    uint32_t listBCount;
    size_t areaBytes;
    PatternScheduler* sched;
    // Elements evaluated, taken by walkers in chunks; on a line of its own since every walker
    // updates it.
    alignas(64) std::atomic<uint64_t> visits;
};

namespace {

// Taking visits in chunks touches the shared counter once per 4096 elements. A chunk is granted
// whenever the old count is below the limit, so the total can pass PatternMaxVisits by less than
// one chunk.
constexpr uint64_t VisitChunk = 4096;

struct Walker {
    PatternScatter& sc;
    uint32_t slot;
    CodeState* code;
    uint64_t left = 0;  // visits this walker may still make before taking another chunk

    // One more element within the node's budget.
    bool visit() {
        if (left) {
            --left;
            return true;
        }
        if (sc.visits.fetch_add(VisitChunk, std::memory_order_relaxed) >= PatternMaxVisits) return false;
        // The visit being granted is itself the first of the new chunk.
        left = VisitChunk - 1;
        return true;
    }
    bool exhausted() const { return !left && sc.visits.load(std::memory_order_relaxed) >= PatternMaxVisits; }
};

// The variable slots and the seed word belong to the walker, not to the element, and nothing
// restores them after a child returns. Callers therefore keep what they still need in locals
// before they recurse.
void enterElement(CodeState& code, const PatternWalkFrame& f) {
    auto* slots = static_cast<uint8_t*>(code.call.variables);
    memcpy(slots + 4 * SlotPixelX, &f.x, 4);
    memcpy(slots + 4 * SlotPixelY, &f.y, 4);
    memcpy(slots + 4 * SlotRepeat, &f.repeat, 4);
    memcpy(slots + 4 * SlotSide, &f.size, 4);
    memcpy(slots + 4 * SlotLevel, &f.level, 4);
    memcpy(slots + 4 * SlotDepth, &f.depth, 4);
    code.call.auxWord = f.seed;
}

bool finiteLane(const float* b, int i) { return std::isfinite(b[i]); }
uint32_t laneBits(const float* b, int i) {
    uint32_t v;
    memcpy(&v, &b[i], 4);
    return v;
}

// Emits the pattern of a quadrant element into its bin (step 2 of the quadrant rule).
void placePattern(Walker& w, const uint8_t* e, float* b, const PatternWalkFrame& f) {
    const uint8_t desc = e[2];
    const uint32_t sel = desc & 3;
    if (sel != 1 && sel != 2) return;
    if (!finiteLane(b, 3)) return;
    for (int i = 6; i <= 13; ++i)
        if (!finiteLane(b, i)) return;
    // The shift drops the sign bit, so both +0 and -0 sizes are refused; buildPrimitiveList
    // divides by them. An opacity of -0 passes here and is caught after the multiplication below.
    if (laneBits(b, 8) << 1 == 0 || laneBits(b, 9) << 1 == 0 || laneBits(b, 3) == 0) return;
    const ScatterMapping& m = w.sc.map;
    // The clip test looks only at the pattern's centre, in canvas units. A centre exactly on the
    // upper bound is out, and a pattern centred outside is dropped even if it reaches in.
    const float ax = ((b[6] + b[12]) - m.xMin) / m.dx, ay = ((b[7] + b[13]) - m.yMin) / m.dy;
    if (!(ax >= m.clip[0] && ax < m.clip[1] && ay >= m.clip[2] && ay < m.clip[3])) return;
    b[3] *= f.intensity;
    // A pattern whose opacity ends at zero (or not finite) after the level intensity draws nothing.
    if (!(b[3] != 0.0f) || !std::isfinite(b[3])) return;
    const uint32_t mode = desc >> 4;
    uint32_t kind;
    if (sel == 1) {
        if (e[3] >= 15) return;
        kind = shapeKind(e[3], mode & 1);
    } else {
        // The test for an empty list also keeps listBCount - 1 below from wrapping.
        if (mode >= PatternImageModes || w.sc.listBCount == 0) return;
        uint32_t image = e[3];
        if (desc & 4) {
            // Lane 14 is read as integer bits, not as a float, and compared unsigned: with 3 list
            // entries, a word of 0xFFFFFFFF picks entry 2. An index from the element byte is not
            // clamped.
            image = laneBits(b, 14);
            if (image > w.sc.listBCount - 1) image = w.sc.listBCount - 1;
        }
        if (image >= w.sc.imageCount) return;
        kind = imageKind(image, mode);
    }
    // Lane 14 carried the image index up to here, so this must follow the choice of the image.
    // buildPrimitiveList scales size and extents by it.
    b[14] = f.size;
    b[15] = 1.0f;
    PatternPrimitive prims[MaxPatternCopies];
    // With wrap-around there are at most 4 copies per axis, so up to 16 primitives; 0 when the
    // pattern misses the image or a value is not finite.
    const uint32_t n = buildPrimitiveList(b, m, prims);
    for (uint32_t i = 0; i < n; ++i) schedWrite(*w.sc.sched, w.slot, kind, prims[i]);
}

void evalElement(Walker& w, const PatternWalkFrame& f, uint32_t offset, uint32_t nesting);

void evalQuadrant(Walker& w, const uint8_t* e, const PatternWalkFrame& f, uint32_t nesting) {
    static const float kDefault[16] = {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
    alignas(16) float b[16];
    // Tag 0 takes the defaults, 1 a constant block of 16 floats in the package, 2 and 3 a
    // routine's result. If the block or routine fails, the whole subtree is skipped, since the
    // children's positions depend on these lanes.
    const uint32_t tag = (e[0] >> 2) & 3;
    if (tag == 0) {
        memcpy(b, kDefault, sizeof b);
    } else if (tag == 1) {
        const uint8_t* block = elementAt(w.sc.base, w.sc.size, rd32u(e + 4), 64);
        if (!block) return;
        memcpy(b, block, sizeof b);
    } else {
        if (!callPackageCode(*w.code, rd32u(e + 4))) return;
        memcpy(b, w.code->call.result, sizeof b);
    }
    // Lanes 12 and 13 move the quadrant together with its children, while lanes 6 and 7 shift only
    // the pattern drawn for it.
    b[12] += f.x;
    b[13] += f.y;
    const float px = b[12], py = b[13];
    // Read after the routine and before any child runs, because children overwrite the word.
    const uint32_t seed = w.code->call.auxWord;
    placePattern(w, e, b, f);

    const uint8_t desc = e[2];
    uint32_t children[4];
    if (desc & 8) {
        const uint32_t c = rd32u(e + 8);
        for (uint32_t& ch : children) ch = c;
    } else {
        for (int i = 0; i < 4; ++i) children[i] = rd32u(e + 8 + 4 * i);
    }
    // Child centres lie a quarter of the size away from the parent's. The root, size 1 at 0.5,
    // gets children of size 0.5 centred at 0.25 and 0.75 on each axis.
    const float half = f.size * 0.5f, q = half * 0.5f;
    const float cx[4] = {px - q, px + q, px - q, px + q}, cy[4] = {py - q, py - q, py + q, py + q};
    const uint32_t d = uint32_t(f.depth + 1) & 15;
    uint32_t s = seed;
    uint32_t handled = 0;
    PatternScheduler& sched = *w.sc.sched;
    for (int i = 0; i < 4; ++i) {
        // Stepped before the test for an empty child, so a child's seed depends on its position
        // and not on which siblings exist.
        s = s * kQuadrantSeedMul[d] + kQuadrantSeedAdd[d];
        if (!children[i]) continue;
        PatternWalkFrame c;
        c.x = cx[i];
        c.y = cy[i];
        c.repeat = f.repeat;
        c.size = half;
        c.level = f.level + 1.0f;
        c.depth = f.depth + 1;
        c.seed = s;
        c.intensity = f.intensity * w.sc.factor;
        // At most three children are handed off, so the last of four is walked on this thread.
        // schedSpawn stands last because it is the step with an effect; when it declines, the
        // child is walked here as well.
        if (uint32_t(f.depth) < sched.spawnDepth && handled < 3 && sched.moreEvaluators.load(std::memory_order_relaxed) &&
            schedSpawn(sched, *w.code, w.sc.areaBytes, PatternSpawn{c, children[i], nesting + 1})) {
            ++handled;
            continue;
        }
        evalElement(w, c, children[i], nesting + 1);
        ++handled;
    }
}

void evalElement(Walker& w, const PatternWalkFrame& f, uint32_t offset, uint32_t nesting) {
    // Nesting counts every element on the path, whereas depth counts quadrants only, so chains of
    // switches and repeats end here too.
    if (!offset || nesting >= PatternMaxNesting) return;
    if (!w.visit()) return;
    const uint8_t* e = elementAt(w.sc.base, w.sc.size, offset, 4);
    if (!e) return;
    CodeState& code = *w.code;
    enterElement(code, f);
    const uint32_t kind = e[0] >> 5;
    if (kind == KindQuadrant) {
        if (!elementAt(w.sc.base, w.sc.size, offset, (e[2] & 8) ? 12 : 24)) return;
        evalQuadrant(w, e, f, nesting);
    } else if (kind == KindSwitch) {
        // Two child offsets come first and the routine's offset third; a zero result takes the
        // child at byte 4, any other the one at byte 8. The child keeps the frame but continues
        // with the seed word as the routine left it.
        if (!elementAt(w.sc.base, w.sc.size, offset, 16) || !callPackageCode(code, rd32u(e + 12))) return;
        const bool cond = resultWord(code, 0) != 0;
        PatternWalkFrame c = f;
        c.seed = code.call.auxWord;
        evalElement(w, c, rd32u(e + (cond ? 8 : 4)), nesting + 1);
    } else if (kind == KindSelect) {
        const uint32_t n = e[3];
        if (n == 0 || !elementAt(w.sc.base, w.sc.size, offset, 8 + 4 * size_t(n))) return;
        if (!callPackageCode(code, rd32u(e + 4))) return;
        // Adding 0.5 and then cutting towards zero rounds to the nearest entry: 1.4 gives 1 and
        // 1.6 gives 2. With 3 entries, -0.7 still gives 0, while -1.6 becomes -1 and so picks
        // entry 2.
        const float v = resultLane(code, 0) + 0.5f;
        // Compared unsigned: a negative index (and anything out of range, NaN included) picks the last.
        uint32_t index = n - 1;
        // The range is tested first because converting a float outside the int32 range is
        // undefined.
        if (v > -2147483648.0f && v < 2147483648.0f) index = uint32_t(int32_t(v));
        if (index > n - 1) index = n - 1;
        PatternWalkFrame c = f;
        c.seed = code.call.auxWord;
        evalElement(w, c, rd32u(e + 8 + 4 * index), nesting + 1);
    } else {
        const bool computed = (e[0] & 0x10) != 0;
        if (!elementAt(w.sc.base, w.sc.size, offset, computed ? 16 : 12)) return;
        uint64_t count = e[3];
        if (computed) {
            if (!callPackageCode(code, rd32u(e + 12))) return;
            const float v = resultLane(code, 0);
            // NaN fails the comparison and gives 0 like a negative value, as does infinity. Other
            // values round, 2.5 to 3, and stop at the largest 32-bit count.
            if (!(v >= 0.0f) || std::isinf(v)) count = 0;
            else count = v + 0.5f >= 4294967295.0f ? 0xFFFFFFFFu : uint64_t(v + 0.5f);
        }
        // Saved now because the child evaluated next overwrites the word.
        uint32_t seed = code.call.auxWord;
        PatternWalkFrame c = f;
        // This child runs once, before the repeated one, even when the count is 0.
        evalElement(w, c, rd32u(e + 4), nesting + 1);
        const uint32_t repeated = rd32u(e + 8);
        if (!repeated) return;
        for (uint64_t i = 0; i < count; ++i) {
            // A huge count from a routine ends with the node's visit budget.
            if (w.exhausted()) return;
            seed = seed * RepeatSeedMul + RepeatSeedAdd;
            c.seed = seed;
            evalElement(w, c, repeated, nesting + 1);
            // The repeat number goes on from the one in the incoming frame: three rounds starting
            // at 0 see 0, 1 and 2.
            c.repeat += 1.0f;
        }
    }
}



// NaN fails the first comparison and becomes 0, which keeps the conversions to integer colour
// defined.
float clampUnit(float v) { return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; }

void fixRange(float* r) {
    for (int a = 0; a < 2; ++a) {
        float& lo = r[2 * a];
        float& hi = r[2 * a + 1];
        // The mapping divides by hi - lo, so it has to be positive and finite; the last test
        // catches two finite ends whose difference overflows. Both ends are replaced together, so
        // 1 to 0 becomes 0 to 1.
        if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(hi - lo)) {
            lo = 0.0f;
            hi = 1.0f;
        }
    }
}

// Images the node holds while it runs.
struct HeldImages {
    const HostCallbacks* cb = nullptr;
    EngineCore* core = nullptr;
    PatternImage* images = nullptr;
    uint32_t imageCount = 0;
    InputImageView* views = nullptr;
    // Points into the allocation that starts at views, so it is never freed by itself.
    ImageBuffer** viewImages = nullptr;
    uint32_t viewCount = 0;

    // Runs on every return of setupPattern. The counts cover only entries already filled in, and
    // the images are released before the arrays that hold their pointers are freed.
    ~HeldImages() {
        for (uint32_t i = 0; i < imageCount; ++i)
            for (uint32_t l = 0; l < images[i].levelCount; ++l)
                releaseImage(*core, const_cast<ImageBuffer*>(images[i].levels[l]));
        for (uint32_t i = 0; i < viewCount; ++i) releaseImage(*core, viewImages[i]);
        if (images) memFree(*cb, images);
        if (views) memFree(*cb, views);
    }
};

bool hasPixels(const ImageBuffer* img) {
    if (!img || !img->data) return false;
    const uint32_t f = imageFormat(img);
    return f == FormatL16 || f == FormatRGBA8 || f == FormatL8;
}

void fillBackground(NodeContext& nc, ImageBuffer* out, const PatternParams& pp) {
    const uint32_t format = imageFormat(out);
    if (pp.backgroundImage) {
        ImageBuffer* bg = nc.cachedResult(nc.handle, pp.backgroundNode);
        if (hasPixels(bg) && imageFormat(bg) != FormatL8) {
            // Brought to the output's size, then copied or converted into it.
            ImageBuffer* sized = resampleTo(nc.scope, bg, out->log2Width, out->log2Height, 3, false);
            if (sized) {
                finishJobs(nc.scope);
                if (sized->data && imageFormat(sized) == format && imageBytes(sized) == imageBytes(out)) {
                    memcpy(out->data, sized->data, imageBytes(out));
                } else if (sized->data) {
                    convertPixels(nc.scope, out, sized);
                    // The conversion reads from the resized image, so its jobs must end before
                    // that image is released.
                    finishJobs(nc.scope);
                }
                releaseImage(nc.scope.core, sized);
                return;
            }
        }
        // Reached when the background node gives no image, one without pixels, an L8 one, or when
        // no resized image could be made.
        memset(out->data, 0, imageBytes(out));
        return;
    }
    if (format == FormatRGBA8) {
        uint32_t word = 0;
        // Component 0 goes to the lowest byte; 0.5 becomes 127.5 + 0.5 = 128.
        for (int i = 0; i < 4; ++i) word |= uint32_t(clampUnit(pp.background[i]) * 255.0f + 0.5f) << (8 * i);
        fillImageOnWorkers(nc.scope, out, word);
    } else {
        // Full scale is 32767, so 0.5 becomes 16384. The fill word holds two 16-bit pixels, hence
        // the value twice.
        const uint32_t g = uint32_t(clampUnit(pp.background[0]) * 32767.0f + 0.5f);
        fillImageOnWorkers(nc.scope, out, g | (g << 16));
    }
}

}  // namespace

void evaluatePatternSpawn(PatternScheduler& s, uint32_t slot, const PatternSpawn& spawn) {
    // Starts with no visits of its own, so each spawn takes at least one chunk from the shared
    // budget.
    Walker w{*s.scatter, slot, s.slots[slot].code, 0};
    evalElement(w, spawn.frame, spawn.offset, spawn.nesting);
}

void decodePattern(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    // Bytes beyond a short record read as zero, so decoding can run to its end with the cursor
    // marked bad.
    const uint8_t b2 = room > 2 ? record[2] : 0, b3 = room > 3 ? record[3] : 0, b4 = room > 4 ? record[4] : 0;
    c.at = record + (room < 12 ? room : 12);
    if (room < 12) c.bad = true;
    // From here on the values are taken one after another from the cursor, so the order of the
    // calls is the layout of the record.
    decodeHeader(c, record, HeaderBits{(b4 & 4) != 0, (b4 & 0x80) != 0, uint8_t((b2 >> 3) & 3)}, p.header);
    p.header.formatByte |= uint8_t(((b2 >> 1) & 3) << 4);
    PatternParams& pp = p.as<PatternParams>();
    pp = PatternParams{};
    pp.wrap = b3 & 3;
    pp.backgroundImage = (b3 & 0x30) == 0x30;
    pp.clip = b4 & 1;
    if (room >= 12) {
        pp.imageCount = uint16_t(record[6] | (record[7] << 8));
        pp.rootOffset = rd32u(record + 8);
    }
    // The lists stay in the record and only a pointer is kept. A list that does not fit uses up
    // the rest of the record, and the caller sets its count to 0.
    auto takeList = [&](uint32_t n, const uint8_t*& list) {
        const size_t bytes = 4 * size_t(n);
        if (size_t(c.end - c.at) < bytes) {
            c.bad = true;
            c.at = c.end;
            return false;
        }
        list = c.at;
        c.at += bytes;
        return true;
    };
    if (b4 & 2) {
        pp.listACount = c.word();
        if (!takeList(pp.listACount, pp.listA)) pp.listACount = 0;
    }
    if (!takeList(pp.imageCount, pp.listB)) pp.imageCount = 0;
    if (pp.backgroundImage) {
        pp.backgroundNode = c.word();
    } else {
        static const uint32_t zeros[4] = {0, 0, 0, 0};
        uint32_t words[4];
        // Only type 9 stores four components; otherwise the single one is copied to all four, so
        // fillBackground can read any of them.
        const uint32_t n = p.header.type == 9 ? 4 : 1;
        readVectorParam(c, (b3 >> 4) & 3, n, zeros, words);
        if (n == 1) words[1] = words[2] = words[3] = words[0];
        memcpy(pp.background, words, sizeof words);
    }
    pp.roughness = readScalar(c, b3 >> 6, 1.0f);
    pp.intensity = readScalar(c, (b3 >> 2) & 3, 1.0f);
    static const float unit[4] = {0, 1, 0, 1};
    readVector(c, (b4 >> 5) & 3, 4, unit, pp.canvas);
    readVector(c, (b4 >> 3) & 3, 4, unit, pp.window);
    fixRange(pp.canvas);
    fixRange(pp.window);
    pp.seed = c.code->call.auxWord;
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupPattern(NodeContext& nc) {
    MorvaHandle* h = nc.handle;
    JobScope& scope = nc.scope;
    const NodeParams& np = *nc.record.params;
    const PatternParams& pp = np.as<PatternParams>();
    CodeState& decoding = h->codeState;

    finishJobs(scope);
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t format = imageFormat(out);
    if (format != FormatL16 && format != FormatRGBA8) return out;  // an 8-bit result stays zero
    if (!ensureImageData(scope.memory, out)) {
        releaseImage(scope.core, out);
        scope.core.allocationFailed = true;
        return nullptr;
    }
    fillBackground(nc, out, pp);
    // From here on a failure returns the image with its background alone, not null.
    if (!pp.rootOffset) return out;

    const size_t packageSize = size_t(h->view.end - h->view.start);
    const PatternTreeInfo info = scanPatternTree(h->view.start, packageSize, pp.rootOffset);
    float rootIntensity, factor;
    levelIntensity(pp.roughness, info.height, rootIntensity, factor);
    rootIntensity *= pp.intensity;

    HeldImages held;
    held.cb = &h->context->callbacks;
    held.core = &scope.core;
    const uint32_t imageCount = pp.imageCount < PatternMaxImages ? pp.imageCount : PatternMaxImages;
    // The images are fetched only if the pre-pass met a quadrant that draws one.
    if (imageCount && info.imageModes) {
        held.images = static_cast<PatternImage*>(memAlloc(*held.cb, sizeof(PatternImage) * imageCount, 16));
        if (!held.images) return out;
        // Only image modes 0 to 3 ask for the reduced copies.
        const bool reduced = (info.imageModes & 0xF) != 0;
        for (uint32_t i = 0; i < imageCount; ++i) {
            PatternImage& im = held.images[i];
            im = PatternImage{};
            // Raised after the entry is cleared, so the destructor never meets an unset level
            // count. An image without pixels keeps its empty entry, which leaves later indices in
            // step with the list.
            held.imageCount = i + 1;
            ImageBuffer* img = nc.cachedResult(h, rd32u(pp.listB + 4 * size_t(i)));
            if (!hasPixels(img)) continue;
            retainImage(img);
            im.levels[im.levelCount++] = img;
            if (!reduced || imageFormat(img) == FormatL8) continue;
            ImageBuffer* prev = img;
            // Halves until one side is down to 16 pixels or 16 levels exist. A 256 x 64 image gets
            // 128 x 32 and 64 x 16 and then stops, three levels in all.
            while (im.levelCount < 16 && prev->log2Width > 4 && prev->log2Height > 4) {
                ImageBuffer* next = resampleTo(scope, prev, prev->log2Width - 1u, prev->log2Height - 1u, 0, true);
                if (!next) break;
                im.levels[im.levelCount++] = next;
                prev = next;
            }
        }
        // Whether a copy got its memory is looked up only after the resampling jobs are done.
        finishJobs(scope);
        // A copy that found no memory is dropped with all smaller ones.
        for (uint32_t i = 0; i < held.imageCount; ++i) {
            PatternImage& im = held.images[i];
            for (uint32_t l = 1; l < im.levelCount; ++l)
                if (!im.levels[l]->data) {
                    for (uint32_t k = l; k < im.levelCount; ++k) releaseImage(scope.core, const_cast<ImageBuffer*>(im.levels[k]));
                    // Shortening the list here keeps the destructor from releasing the dropped
                    // copies again.
                    im.levelCount = l;
                    break;
                }
        }
    }

    // Input images package routines may sample.
    if (pp.listACount) {
        const uint32_t k = pp.listACount;
        void* p = memAlloc(*held.cb, size_t(k) * (sizeof(InputImageView) + sizeof(ImageBuffer*)), 64);
        if (!p) return out;
        held.views = static_cast<InputImageView*>(p);
        held.viewImages = reinterpret_cast<ImageBuffer**>(held.views + k);
        for (uint32_t i = 0; i < k; ++i) {
            ImageBuffer* img = nc.cachedResult(h, rd32u(pp.listA + 4 * size_t(i)));
            // Routines read through the view: without pixels nothing is placed at all.
            if (!img || !img->data) return out;
            retainImage(img);
            // Counted only once retained, so an early return releases exactly the images taken so
            // far.
            held.viewImages[held.viewCount++] = img;
            fillImageView(held.views[i], img->data, img, img->log2Width, img->log2Height);
        }
    }

    PatternScheduler* sched = patternScheduler(h);
    if (!sched) return out;
    uint32_t usable = usableWorkers(h);
    CodeState* workerStates = usable > 1 ? getWorkerCodeStates(h) : nullptr;
    // One bin per shape kind, plus one per image and image mode.
    const uint32_t bins = PatternShapeKinds + PatternImageModes * (held.images ? held.imageCount : 0);
    if (!schedOpen(*sched, usable, out->log2Width, bins, &decoding, workerStates)) return out;

    PatternScatter scatter;
    scatter.base = h->view.start;
    scatter.size = packageSize;
    makeScatterMapping(scatter.map, pp.canvas, pp.window, pp.clip != 0, pp.wrap, imageWidth(out), imageHeight(out));
    scatter.factor = factor;
    scatter.imageCount = held.images ? held.imageCount : 0;
    scatter.listBCount = pp.imageCount;
    scatter.areaBytes = variableAreaBytes(h->view.variableSlots);
    scatter.visits.store(0, std::memory_order_relaxed);
    scatter.sched = sched;
    // The scheduler points at a local of this function, so the pointer is cleared again once
    // schedFinish has returned.
    sched->scatter = &scatter;
    sched->draw = PatternDrawContext{out, format == FormatRGBA8, kFamily12, held.images, scatter.imageCount};
    // Alpha compositing depends on drawing order: the tree is then walked on this thread alone.
    if (format == FormatRGBA8 && info.orderDependent) {
        // No depth is below 0, so evalQuadrant never hands off a child.
        sched->spawnDepth = 0;
        sched->moreEvaluators.store(false);
    }

    publishNodeSize(decoding.call.variables, np.header.sizeByte);
    if (held.views) setViewsPointer(decoding, held.views);

    WorkerPool& pool = scope.core.workers;
    // Slot 0 is this thread, which walks the root itself.
    for (uint32_t i = 1; i < sched->usable; ++i) {
        if (!queueWorkerTask(pool, i, patternSlotLoop, &sched->slots[i])) {
            // Slots from here on have no thread to run them.
            MutexGuard g(sched->lock);
            sched->usable = i;
            // With no worker started, i is 1 and the flag turns false, so the walk stops offering
            // children.
            sched->moreEvaluators.store(i > 1 && sched->moreEvaluators.load());
            break;
        }
    }

    // The root cell covers the unit square: centre 0.5, 0.5 and size 1, at level and depth 0.
    PatternWalkFrame root{0.5f, 0.5f, 0.0f, 1.0f, 0.0f, 0, pp.seed, rootIntensity};
    Walker w{scatter, 0, &decoding, 0};
    evalElement(w, root, pp.rootOffset, 0);
    schedFinish(*sched, pool);
    sched->scatter = nullptr;
    sched->draw = PatternDrawContext{};

    // The code state outlives this call but the views are freed on return, so it must not keep
    // their address.
    if (held.views) setViewsPointer(decoding, nullptr);
    return out;
}

}  // namespace morva
