// Writer of curves nodes (types 44 grey, 45 colour): tones remapped through curves of cubic Bezier
// segments.
//   { "name": "contrast", "type": "curves", "format": "grey", "size": 1024, "inputs": ["height"],
//     "curve": [[0, 0], [0.3, 0.15], [0.7, 0.85], [1, 1]], "smooth": true }
// A grey node has one "curve"; a colour node has "master", "r", "g", "b" and "a" (each optional;
// the master curve remaps R, G and B after their own curves, never alpha). A curve is a list of
// points in increasing x, each [x, y] (the curve passes straight through it) or
// [x, y, in_x, in_y, out_x, out_y] with its two handles; "smooth": true gives [x, y] points handles
// along the line between their neighbours instead. Before the first point and after the last the
// curve stays level; an empty or absent curve changes nothing.
#include <algorithm>

#include "node_fields.h"

namespace morva::authoring {
namespace {

struct Point {
    double v[6];  // x, y, in x, in y, out x, out y
    bool handles;
};

class CurvesWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "curves"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        const bool grey = readGreyFormat(ctx, "curves");
        if (grey) ctx.allowOnly({"format", "size", "curve", "smooth"});
        else ctx.allowOnly({"format", "size", "master", "r", "g", "b", "a", "smooth"});
        const std::string& name = ctx.node().name;
        if (ctx.node().inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "curves node '" + name + "' reads one image: \"inputs\": [name]");
        bool smooth = false;
        if (ctx.has("smooth")) {
            if (!ctx.fields()["smooth"].is_boolean()) ctx.fail("smooth", "'smooth' is true or false");
            smooth = ctx.fields()["smooth"].get<bool>();
        }

        std::vector<uint8_t> data;
        const std::vector<const char*> keys = grey ? std::vector<const char*>{"curve"}
                                                   : std::vector<const char*>{"master", "r", "g", "b", "a"};
        for (const char* key : keys) {
            const std::vector<Point> pts = readCurve(ctx, key, smooth);
            putWord(data, uint32_t(pts.size()));
            for (const Point& p : pts)
                for (double c : p.v) putFloat(data, float(c));
        }

        const SizeField size = ctx.size();
        const uint32_t input = ctx.nodeIndex(ctx.node().inputs[0]);
        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 44 : 45);
        r.push_back(size.sizeByte);
        // byte 2: format selector 0, bit 4 = computed size; byte 3: no header values
        r.push_back(size.computed ? 0x10 : 0);
        r.push_back(0);
        // The input index goes at both 4 and 8: packages read the same whichever word a reader takes.
        putWord(r, input);
        putWord(r, input);
        out.dataRefs.push_back(r.size());
        putWord(r, ctx.addData(data));
        if (size.computed) putWord(r, size.routine);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }

private:
    static std::vector<Point> readCurve(const NodeWriteContext& ctx, const char* key, bool smooth) {
        std::vector<Point> pts;
        if (!ctx.has(key)) return pts;
        const std::string& name = ctx.node().name;
        const std::string what = std::string("curve '") + key + "' of node '" + name + "'";
        const auto& list = ctx.fields()[key];
        if (!list.is_array()) ctx.fail(key, what + " is a list of points [x, y] or [x, y, in_x, in_y, out_x, out_y]");
        if (list.size() > 4096) ctx.fail(key, what + " has more than 4096 points");
        for (const auto& p : list) {
            if (!p.is_array() || (p.size() != 2 && p.size() != 6))
                ctx.fail(key, what + ": every point is [x, y] or [x, y, in_x, in_y, out_x, out_y]");
            Point q{};
            q.handles = p.size() == 6;
            q.v[0] = readNumber(ctx, key, p[0], "a point's x", 0, 1);
            q.v[1] = readNumber(ctx, key, p[1], "a point's y", 0, 1);
            for (size_t i = 2; i < 6; ++i)
                q.v[i] = q.handles ? readNumber(ctx, key, p[i], "a handle coordinate", -4, 5) : q.v[i & 1];
            pts.push_back(q);
        }
        for (size_t i = 1; i < pts.size(); ++i)
            if (!(pts[i].v[0] > pts[i - 1].v[0]))
                ctx.fail(key, what + ": points come in increasing x (" + shortNumber(pts[i].v[0]) + " follows " +
                                  shortNumber(pts[i - 1].v[0]) + ")");
        if (smooth) {
            for (size_t i = 0; i < pts.size(); ++i) {
                Point& q = pts[i];
                if (q.handles) continue;
                const Point& a = pts[i > 0 ? i - 1 : i];
                const Point& b = pts[i + 1 < pts.size() ? i + 1 : i];
                const double dx = b.v[0] - a.v[0];
                const double slope = dx > 0 ? (b.v[1] - a.v[1]) / dx : 0.0;
                const double before = i > 0 ? (q.v[0] - a.v[0]) / 3 : 0, after = i + 1 < pts.size() ? (b.v[0] - q.v[0]) / 3 : 0;
                q.v[2] = q.v[0] - before;
                q.v[3] = q.v[1] - slope * before;
                q.v[4] = q.v[0] + after;
                q.v[5] = q.v[1] + slope * after;
            }
        }
        // A handle's x beyond a neighbouring point would fold the curve back on itself.
        for (size_t i = 0; i < pts.size(); ++i) {
            const double lo = i > 0 ? pts[i - 1].v[0] : 0.0, hi = i + 1 < pts.size() ? pts[i + 1].v[0] : 1.0;
            if (pts[i].v[2] < lo || pts[i].v[2] > pts[i].v[0] || pts[i].v[4] < pts[i].v[0] || pts[i].v[4] > hi)
                ctx.fail(key, what + ": the handles of the point at x = " + shortNumber(pts[i].v[0]) +
                                  " must lie between its neighbours (in_x before the point, out_x after it)");
        }
        return pts;
    }
};

const CurvesWriter kCurves;

}  // namespace

const NodeWriter& curvesNodeWriter() { return kCurves; }

}  // namespace morva::authoring
