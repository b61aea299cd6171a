// The preview pattern: a package compiled with every node an output and a hint request after each
// request keeps every result cached, so an input change recomputes exactly the nodes it reaches, and
// the pixels are those of a cold render with the same values.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "compile.h"
#include "host.h"
#include "tools/tool_fixture.h"

using namespace morva::tool;

namespace {

constexpr uint32_t kLeaves = 20;

std::atomic<uint32_t> gComputed{0};
void countNode(MorvaHandle*, void*, uint32_t phase, uint32_t) {
    if (phase == 0) gComputed.fetch_add(1, std::memory_order_relaxed);
}

// 20 per-pixel leaves, each reading its own input, folded together by a chain of 19 blends.
std::string chainGraph() {
    std::string inputs, nodes;
    for (uint32_t i = 0; i < kLeaves; ++i) {
        inputs += std::string(i ? "," : "") + "{\"name\": \"v" + std::to_string(i) + "\", \"id\": " + std::to_string(i + 1) +
                  ", \"type\": \"float\", \"default\": 0.5}";
        nodes += "{\"name\": \"leaf" + std::to_string(i) + "\", \"type\": \"pixel\", \"format\": \"colour\", \"size\": 64, "
                 "\"program\": \"vec4(fract(x * 3 + v" + std::to_string(i) + "), y, v" + std::to_string(i) + ", 1)\"},";
    }
    std::string last = "leaf0";
    for (uint32_t i = 1; i < kLeaves; ++i) {
        const std::string name = "mix" + std::to_string(i);
        nodes += "{\"name\": \"" + name + "\", \"type\": \"blend\", \"size\": 64, \"inputs\": [\"" + last + "\", \"leaf" +
                 std::to_string(i) + "\"], \"mode\": \"add\", \"opacity\": 0.3}" + (i + 1 < kLeaves ? "," : "");
        last = name;
    }
    return "{\"inputs\": [" + inputs + "], \"nodes\": [" + nodes + "], \"outputs\": [{\"id\": 1, \"node\": \"" + last +
           "\", \"format\": \"rgba8\", \"mipmaps\": 1}]}";
}

struct Preview : morva::tool::test::ScratchDir {
    std::vector<uint8_t> package;
    GraphNames names;

    void SetUp() override {
        ScratchDir::SetUp();
        writeAll(path("chain.json"), chainGraph());
        CompileOptions options;
        options.preview = true;
        std::string error;
        ASSERT_TRUE(compileGraphFile(path("chain.json"), package, error, &names, &options)) << error;
    }
    // Output 0's pixels (the graph's own output has the smallest identifier).
    static std::vector<uint8_t> firstOutput(Host& host) {
        MorvaErrorCode code;
        std::string error;
        auto buffer = host.takeOutput(0, code, error);
        if (!buffer) return {};
        const auto* p = static_cast<const uint8_t*>(buffer->result().buffer);
        return std::vector<uint8_t>(p, p + 64 * 64 * 4);
    }
    // Takes every waiting output so none is left over for the next render.
    static void drain(Host& host, uint32_t outputs) {
        for (uint32_t i = 0; i < outputs; ++i) {
            MorvaErrorCode code;
            std::string error;
            host.takeOutput(i, code, error);
        }
    }
};

TEST_F(Preview, EveryNodeBecomesAnOutputNamedAfterIt) {
    ASSERT_EQ(names.outputs.size(), size_t(2 * kLeaves - 1));
    EXPECT_EQ(names.outputs[0], std::make_pair(1u, std::string("mix19")));
    EXPECT_EQ(names.outputs[1].first, 2u);  // identifiers continue after the graph's largest
    EXPECT_EQ(names.outputs[1].second, "leaf0");
}

TEST_F(Preview, AnInputChangeRecomputesOnlyWhatItReaches) {
    Host host;
    std::string error;
    ASSERT_TRUE(host.open(nullptr, error)) << error;
    ASSERT_EQ(morvaContextSetCallback(host.context(), MorvaCallbackNodeStep, reinterpret_cast<void*>(countNode)),
              MorvaSuccess);
    ASSERT_TRUE(host.load(package, nullptr, error)) << error;
    const uint32_t outputs = uint32_t(names.outputs.size());

    gComputed = 0;
    ASSERT_TRUE(host.pushAllOutputs(error, true) && host.renderNow(error)) << error;
    EXPECT_EQ(gComputed.load(), 2 * kLeaves - 1);
    drain(host, outputs);

    struct Change { uint32_t input; float value; uint32_t recomputed; } changes[] = {
        {19, 0.9f, 2},            // the last leaf and the last blend
        {0, 0.1f, kLeaves},       // the first leaf and every blend after it
        {10, 0.25f, 1 + 10},      // leaf 10 and blends 10..19
    };
    std::vector<float> values(kLeaves, 0.5f);
    for (const Change& c : changes) {
        SCOPED_TRACE(c.input);
        values[c.input] = c.value;
        gComputed = 0;
        ASSERT_TRUE(host.setInput(c.input, 0, &c.value, error)) << error;
        ASSERT_TRUE(host.pushAllOutputs(error, true) && host.renderNow(error)) << error;
        EXPECT_EQ(gComputed.load(), c.recomputed);
        const std::vector<uint8_t> warm = firstOutput(host);
        drain(host, outputs);

        Host cold;
        ASSERT_TRUE(cold.open(nullptr, error) && cold.load(package, nullptr, error)) << error;
        for (uint32_t i = 0; i < kLeaves; ++i) ASSERT_TRUE(cold.setInput(i, 0, &values[i], error)) << error;
        ASSERT_TRUE(cold.pushAllOutputs(error) && cold.renderNow(error)) << error;
        EXPECT_TRUE(firstOutput(cold) == warm);
    }
}

TEST_F(Preview, WithoutTheHintTheResultsAreNotKept) {
    Host host;
    std::string error;
    ASSERT_TRUE(host.open(nullptr, error)) << error;
    ASSERT_EQ(morvaContextSetCallback(host.context(), MorvaCallbackNodeStep, reinterpret_cast<void*>(countNode)),
              MorvaSuccess);
    ASSERT_TRUE(host.load(package, nullptr, error)) << error;
    ASSERT_TRUE(host.pushAllOutputs(error) && host.renderNow(error)) << error;
    drain(host, uint32_t(names.outputs.size()));
    const float v = 0.7f;
    gComputed = 0;
    ASSERT_TRUE(host.setInput(19, 0, &v, error) && host.pushAllOutputs(error) && host.renderNow(error)) << error;
    EXPECT_EQ(gComputed.load(), 2 * kLeaves - 1);
}

}  // namespace
