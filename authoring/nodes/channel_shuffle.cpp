// Writer of channel shuffle nodes (type 7): a colour image whose four channels are picked from the
// channels of one or two inputs.
//   { "name": "orm", "type": "channel_shuffle", "size": 1024, "inputs": ["ao_rough", "metal"],
//     "channels": ["r1", "g1", "r2", "a1"] }
// "channels": output R, G, B, A, each "r1", "g1", "b1", "a1" (the first input) or "r2".."a2" (the
// second), or a number 0..7 in that order; ["r1", "g1", "b1", "a1"] when absent. A grey input offers
// its value in all four of its channels (alpha included). With one input, "r2".."a2" name it too.
#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kChannels[] = {
    {"r1", 0}, {"g1", 1}, {"b1", 2}, {"a1", 3}, {"r2", 4}, {"g2", 5}, {"b2", 6}, {"a2", 7},
};

class ChannelShuffleWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "channel_shuffle"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"size", "channels"});
        const std::string& name = ctx.node().name;
        const auto& inputs = ctx.node().inputs;
        if (inputs.empty() || inputs.size() > 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "",
                     "channel shuffle node '" + name + "' reads one or two images: \"inputs\": [first, second]");
        uint8_t sel[4] = {0, 1, 2, 3};
        if (ctx.has("channels")) {
            const auto& list = ctx.fields()["channels"];
            if (!list.is_array() || list.size() != 4)
                ctx.fail("channels", "'channels' of node '" + name + "' lists four channels (output R, G, B, A)");
            for (size_t k = 0; k < 4; ++k) {
                const auto& c = list[k];
                if (c.is_number()) {
                    sel[k] = uint8_t(readNumber(ctx, "channels", c, "a channel number", 0, 7));
                    if (double(sel[k]) != c.get<double>())
                        ctx.fail("channels", "a channel number of node '" + name + "' is a whole number 0..7");
                    continue;
                }
                bool found = false;
                if (c.is_string())
                    for (const NamedValue& n : kChannels)
                        if (c.get<std::string>() == n.name) sel[k] = uint8_t(n.value), found = true;
                if (!found)
                    ctx.fail("channels", "a channel of node '" + name + "' is one of r1, g1, b1, a1, r2, g2, b2, a2"
                                         " or a number 0..7, not " + c.dump());
            }
        }

        const SizeField size = ctx.size();
        const uint32_t first = ctx.nodeIndex(inputs[0]);
        const uint32_t second = inputs.size() > 1 ? ctx.nodeIndex(inputs[1]) : first;
        std::vector<uint8_t>& r = out.bytes;
        r.push_back(7);
        r.push_back(size.sizeByte);
        // byte 2: no header values, format selector 0, bit 4 = computed size
        r.push_back(size.computed ? 0x10 : 0);
        r.push_back(0);
        for (uint8_t s : sel) r.push_back(s);
        putWord(r, first);
        putWord(r, second);
        if (size.computed) putWord(r, size.routine);
        out.dynamicSize = size.computed;
        out.inputReferences = 2;
    }
};

const ChannelShuffleWriter kChannelShuffle;

}  // namespace

const NodeWriter& channelShuffleNodeWriter() { return kChannelShuffle; }

}  // namespace morva::authoring
