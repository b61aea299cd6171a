// Writer of bitmap nodes: a picture brought into the graph, grey (type 32) or colour (33).
//   { "name": "photo", "type": "bitmap", "image": "photo_in", "size": 512 }     an image input's picture
//   { "name": "logo", "type": "bitmap", "file": "logo.jpg" }                   a JPEG stored in the package
//   { "name": "dots", "type": "bitmap", "format": "grey", "size": 16, "pixels": [0, 255, ...] }
// "image" names a graph input of type image, whose picture the host gives when rendering; it is fitted
// to the node's size. "file" is a baseline JPEG read when the graph is compiled (relative to the graph
// file), "alpha_file" an optional second JPEG whose grey gives a colour node's alpha; the node's size is
// the picture's (its sides must be powers of two from 16 to 16384). "pixels" are raw values row by row,
// R, G, B, A per pixel for colour nodes, one per pixel for grey nodes, 0..255 or, with "depth": 16,
// 0..65535. "depth" (8, 16, "half", "float") also tells hosts what a bound image input expects.
#include <fstream>
#include <iterator>

#include "file_bytes.h"
#include "jpeg_check.h"
#include "node_fields.h"

namespace morva::authoring {
namespace {

constexpr uint8_t EncodingRaw = 0, EncodingJpeg = 4;

struct JpegFrame {
    uint32_t width, height, components;
};

uint32_t be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }

// The frame of a JPEG file as the engine's decoder takes it: baseline, 8-bit, one or three components,
// colour either not subsampled or subsampled by two both ways. Empty message when it is acceptable.
std::string readJpegFrame(const std::vector<uint8_t>& f, JpegFrame& out) {
    if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return "is not a JPEG file";
    size_t pos = 2;
    while (pos + 4 <= f.size()) {
        if (f[pos] != 0xFF) return "is a damaged JPEG file (no marker where one should be)";
        const uint32_t marker = f[pos + 1];
        if (marker == 0xFF) { ++pos; continue; }  // fill byte
        const uint32_t len = be16(f, pos + 2);
        if (len < 2 || pos + 2 + len > f.size()) return "is a damaged JPEG file (a segment runs past its end)";
        const size_t s = pos + 4;
        if (marker == 0xC0) {
            if (len < 8 || f[s] != 8) return "is not an 8-bit JPEG";
            out.height = be16(f, s + 1);
            out.width = be16(f, s + 3);
            out.components = f[s + 5];
            if (out.components != 1 && out.components != 3) return "has neither one nor three colour components";
            if (len < 8 + 3 * out.components) return "is a damaged JPEG file (short frame header)";
            if (out.components == 3) {
                const uint8_t y = f[s + 7], cb = f[s + 10], cr = f[s + 13];
                if (!((y == 0x11 || y == 0x22) && cb == 0x11 && cr == 0x11))
                    return "uses a chroma subsampling the engine does not decode (4:4:4 and 4:2:0 are decoded)";
            }
            return "";
        }
        if ((marker >= 0xC1 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return "is not a baseline JPEG (progressive, lossless and arithmetic-coded files are not decoded)";
        if (marker == 0xDA) break;
        pos += 2 + len;
    }
    return "is a JPEG file without a frame header";
}


class BitmapWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "bitmap"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "image", "file", "alpha_file", "pixels", "depth"});
        const bool grey = readGreyFormat(ctx, "bitmap");
        const std::string& name = ctx.node().name;
        if (!ctx.node().inputs.empty()) ctx.fail("inputs", "a bitmap node reads no nodes");
        const int sources = int(ctx.has("image")) + int(ctx.has("file")) + int(ctx.has("pixels"));
        if (sources != 1)
            ctx.fail(sources ? (ctx.has("image") ? "image" : "file") : "",
                     "bitmap node '" + name + "' needs exactly one of \"image\" (an image input), \"file\" (a JPEG) or"
                     " \"pixels\"");
        if (ctx.has("alpha_file") && !ctx.has("file"))
            ctx.fail("alpha_file", "bitmap node '" + name + "' has an alpha_file without a \"file\"");
        uint32_t depth = 0;
        if (ctx.has("depth")) {
            const auto& d = ctx.fields()["depth"];
            if (d == 8) depth = 0;
            else if (d == 16) depth = 1;
            else if (d == "half") depth = 2;
            else if (d == "float") depth = 3;
            else ctx.fail("depth", "the depth of a bitmap node is 8, 16, \"half\" or \"float\"");
            if (ctx.has("file")) ctx.fail("depth", "a JPEG has 8-bit samples; bitmap node '" + name + "' takes no depth");
            if (ctx.has("pixels") && depth > 1) ctx.fail("depth", "raw pixels are 8 or 16 bits deep");
        }

        uint8_t streams = 1, encoding = EncodingRaw;
        bool bound = false;
        uint32_t source = 0;
        SizeField size;
        std::vector<uint8_t> blob;
        if (ctx.has("image")) {
            if (!ctx.fields()["image"].is_string()) ctx.fail("image", "'image' names a graph input of type image");
            bound = true;
            size = ctx.size();
            source = ctx.bindImageInput("image", ctx.fields()["image"].get<std::string>());
        } else if (ctx.has("file")) {
            if (grey && ctx.has("alpha_file")) ctx.fail("alpha_file", "a grey bitmap node has no alpha channel");
            encoding = EncodingJpeg;
            std::vector<std::vector<uint8_t>> files;
            std::vector<std::pair<const char*, std::string>> paths;  // field and file of each stream
            JpegFrame frame{};
            for (const char* key : {"file", "alpha_file"}) {
                if (!ctx.has(key)) continue;
                if (!ctx.fields()[key].is_string()) ctx.fail(key, std::string("'") + key + "' is the path of a JPEG file");
                const std::string given = ctx.fields()[key].get<std::string>();
                const std::string path = !given.empty() && given[0] == '/' ? given : ctx.graphFolder() + "/" + given;
                std::vector<uint8_t> bytes;
                std::string error;
                if (!readRegularFile(path, kMaxDataFileBytes, bytes, error))
                    ctx.fail(key, "cannot read '" + path + "' (" + error + ")");
                JpegFrame f{};
                const std::string problem = readJpegFrame(bytes, f);
                if (!problem.empty()) ctx.fail(key, "'" + path + "' " + problem);
                paths.push_back({key, path});
                if (files.empty()) frame = f;
                else if (f.width != frame.width || f.height != frame.height)
                    ctx.fail(key, "the alpha JPEG of bitmap node '" + name + "' is " + std::to_string(f.width) + " x " +
                                      std::to_string(f.height) + ", its picture " + std::to_string(frame.width) + " x " +
                                      std::to_string(frame.height));
                files.push_back(std::move(bytes));
            }
            // The picture is decoded into an image of exactly the node's size, so the two must agree.
            auto log2Of = [](uint32_t v) {
                int l = 0;
                while ((1u << l) < v) ++l;
                return (1u << l) == v && v >= 16 && v <= 16384 ? l : -1;
            };
            const int lw = log2Of(frame.width), lh = log2Of(frame.height);
            if (lw < 0 || lh < 0)
                ctx.fail("file", "the JPEG of bitmap node '" + name + "' is " + std::to_string(frame.width) + " x " +
                                     std::to_string(frame.height) + "; an embedded JPEG's sides are powers of two from 16 to 16384");
            if (ctx.has("size")) {
                size = ctx.size();
                if (size.computed || size.sizeByte != uint8_t(lw << 4 | lh))
                    ctx.fail("size", "bitmap node '" + name + "' has the size of its JPEG, " + std::to_string(frame.width) +
                                         " x " + std::to_string(frame.height));
            }
            size.sizeByte = uint8_t(lw << 4 | lh);
            // The frame header alone does not make a picture: every stream must decode completely.
            for (size_t i = 0; i < files.size(); ++i)
                if (const std::string broken = jpegDecodeProblem(files[i]); !broken.empty())
                    ctx.fail(paths[i].first, "'" + paths[i].second + "' does not decode: " + broken);
            streams = uint8_t(files.size());
            for (const auto& f : files) putWord(blob, uint32_t(f.size()));
            for (const auto& f : files) blob.insert(blob.end(), f.begin(), f.end());
        } else {
            size = ctx.size();
            if (size.computed) ctx.fail("size", "raw pixels need a literal size");
            const auto& px = ctx.fields()["pixels"];
            const uint64_t count = (uint64_t(1) << (size.sizeByte >> 4)) * (uint64_t(1) << (size.sizeByte & 15)) * (grey ? 1 : 4);
            if (!px.is_array() || px.size() != count)
                ctx.fail("pixels", "bitmap node '" + name + "' needs " + std::to_string(count) + " pixel values (" +
                                       (grey ? "one" : "four") + " per pixel of its size), not " +
                                       (px.is_array() ? std::to_string(px.size()) : std::string("a ") + px.type_name()));
            const int64_t top = depth ? 65535 : 255;
            for (const auto& v : px) {
                if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > top)
                    ctx.fail("pixels", "the pixels of bitmap node '" + name + "' are integers 0.." + std::to_string(top) +
                                           ", not " + v.dump());
                if (depth) putU16(blob, uint32_t(v.get<int64_t>()));
                else blob.push_back(uint8_t(v.get<int64_t>()));
            }
        }

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 32 : 33);
        r.push_back(size.sizeByte);
        // byte 2: stream count (bits 0..1), computed size (bit 2), bound (bit 3), no header values
        r.push_back(uint8_t(streams | (size.computed ? 4 : 0) | (bound ? 8 : 0)));
        // byte 3: encoding (bits 0..5), depth (bits 6..7)
        r.push_back(uint8_t(encoding | depth << 6));
        if (bound) {
            putWord(r, source);
        } else {
            out.dataRefs.push_back(r.size());
            putWord(r, ctx.addData(blob));
        }
        if (size.computed) putWord(r, size.routine);
        out.dynamicSize = size.computed;
        out.inputReferences = 0;
    }
};

const BitmapWriter kBitmap;

}  // namespace

const NodeWriter& bitmapNodeWriter() { return kBitmap; }

}  // namespace morva::authoring
