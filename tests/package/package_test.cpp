#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "morva/morva.h"
#include "package/package.h"
#include "platform/platform.h"
#include "state/handle_record.h"
#include "support/sample_package.h"

using namespace morva;
using namespace morva::test;

namespace {

struct ContextFixture : ::testing::Test {
    MorvaContext* ctx = nullptr;
    void SetUp() override { ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    void TearDown() override { EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess); }

    MorvaErrorCode load(const PackageBuilder& b, MorvaHandle** out = nullptr, size_t offset = 0) {
        std::vector<uint8_t> bytes = b.bytes();
        AlignedBytes pkg(bytes, offset);
        MorvaHandle* h = nullptr;
        MorvaErrorCode rc = morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr);
        if (rc == MorvaSuccess && !out) morvaHandleRelease(h);
        if (out) *out = h;
        return rc;
    }
};

}  // namespace

TEST_F(ContextFixture, HeaderAndTrailerChecks) {
    struct Case { const char* what; void (*change)(PackageBuilder&); MorvaErrorCode want; };
    const Case cases[] = {
        {"valid", [](PackageBuilder&) {}, MorvaSuccess},
        {"marker bit 7 clear", [](PackageBuilder& p) { p.headerWord = 0x4C09; }, MorvaPackageBadMarker},
        {"marker bit 15 set", [](PackageBuilder& p) { p.headerWord = 0xCC89; }, MorvaPackageBadMarker},
        {"format number 8", [](PackageBuilder& p) { p.headerWord = 0x4C88; }, MorvaPackageBadFormat},
        {"format bits 8..9", [](PackageBuilder& p) { p.headerWord = 0x4D89; }, MorvaPackageBadFormat},
        {"version 18", [](PackageBuilder& p) { p.headerWord = 0x4889; }, MorvaPackageBadVersion},
        {"platform 2", [](PackageBuilder& p) { p.platform = 2; }, MorvaPackagePlatformMismatch},
        {"target 4", [](PackageBuilder& p) { p.target = 4; }, MorvaPackageTargetMismatch},
        {"version before platform", [](PackageBuilder& p) { p.headerWord = 0x4889; p.platform = 0; },
         MorvaPackageBadVersion},
        {"platform before target", [](PackageBuilder& p) { p.platform = 0; p.target = 0; },
         MorvaPackagePlatformMismatch},
        {"no code section", [](PackageBuilder& p) { p.code.clear(); }, MorvaSuccess},
    };
    for (const Case& c : cases) {
        PackageBuilder p = samplePackage();
        c.change(p);
        EXPECT_EQ(load(p), c.want) << c.what;
    }
}

TEST(PackageTarget, ProcessorLevel) {
    PackageBuilder p = samplePackage();
    p.cpuLevel = 1;
    std::vector<uint8_t> bytes = p.bytes();
    PackageView v;
    ASSERT_EQ(parsePackage(bytes.data(), bytes.size(), v), Success);
    EXPECT_EQ(checkPackageTarget(v, CpuSse2), PackageTargetMismatch);
    EXPECT_EQ(checkPackageTarget(v, CpuSse2 | CpuSse41), Success);
    bytes[v.trailer - v.start + TrCpuLevel] = 2;
    EXPECT_EQ(checkPackageTarget(v, CpuSse2), Success);
    EXPECT_EQ(checkPackageTarget(v, CpuSse41), PackageTargetMismatch);
}

TEST(PackageView, InputDescriptorsAndOutputSearch) {
    PackageBuilder p = samplePackage();
    std::vector<uint8_t> bytes = p.bytes();
    PackageView v;
    ASSERT_EQ(parsePackage(bytes.data(), bytes.size(), v), Success);
    EXPECT_EQ(v.outputCount, 3u);
    EXPECT_EQ(v.nodeCount, 4u);
    EXPECT_EQ(v.inputCount, 4u);
    EXPECT_EQ(v.variableSlots, 16u);
    // Descriptors: 8 + 4n bytes; the "every node" count 0xFFF takes exactly 8 bytes.
    const uint8_t* d = v.firstInput;
    const size_t sizes[] = {12, 12, 8, 8};
    for (size_t s : sizes) {
        EXPECT_EQ(inputDescriptorBytes(d), s);
        d += inputDescriptorBytes(d);
    }
    EXPECT_TRUE(inputDependsOnAll(v.firstInput + 24));
    // Identifiers are compared unsigned; one between two entries is not found.
    const std::pair<uint32_t, int64_t> ids[] = {{10, 0}, {200, 1}, {0xFFFFFFF0u, 2}, {11, -1}, {0, -1}, {0xFFFFFFFFu, -1}};
    for (auto [id, want] : ids) EXPECT_EQ(findOutput(v, id), want) << id;
}

TEST_F(ContextFixture, HandleLayoutAndDependencies) {
    MorvaHandle* h = nullptr;
    ASSERT_EQ(load(samplePackage(), &h), MorvaSuccess);
    // Variable area: slot 0 = 0, slots 1 and 2 = 1.0, initial values from byte 64.
    float f[3];
    memcpy(f, h->committedArea, sizeof f);
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[2], 1.0f);
    EXPECT_EQ(memcmp(h->committedArea, h->lookAheadArea, variableAreaBytes(16)), 0);
    // Null hard resources: unlimited budgets, nothing excluded.
    EXPECT_EQ(h->imageMemory.imageMemoryBudget, UINT64_MAX);
    EXPECT_EQ(h->imageMemory.secondaryBudget, UINT64_MAX);
    EXPECT_EQ(h->checkPause, 1);
    // Inputs in input order, readers in decreasing node order.
    const NodeState* n = h->nodeTable;
    ASSERT_EQ(n[2].inputCount, 2u);
    EXPECT_EQ(n[2].inputs[0], 0u);
    EXPECT_EQ(n[2].inputs[1], 1u);
    ASSERT_EQ(n[0].dependentCount, 2u);
    EXPECT_EQ(n[0].dependents[0], 2u);
    EXPECT_EQ(n[0].dependents[1], 1u);
    EXPECT_EQ(n[3].dependentCount, 0u);
    EXPECT_EQ(h->variableSlotCount, 0u);
    EXPECT_EQ(n[2].variableSlot, NoVariableSlot);
    EXPECT_EQ(h->code.base, nullptr);
    EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
}

TEST_F(ContextFixture, NodesWithParameterDependentInputsGetSlots) {
    PackageBuilder p = samplePackage();
    p.nodes[2][3] = 0x80;  // blend: b3 AND 0xD0 = 0x80
    std::vector<uint8_t> n4 = PackageBuilder::node(14, 0x44, 0, {2});  // b3 AND 3 = 2
    PackageBuilder::put32(n4, 4, 2);
    PackageBuilder::put32(n4, 8, 0);
    p.nodes.push_back(n4);
    p.inputReferenceCount = 5;
    MorvaHandle* h = nullptr;
    ASSERT_EQ(load(p, &h), MorvaSuccess);
    EXPECT_EQ(h->variableSlotCount, 2u);
    EXPECT_EQ(h->nodeTable[2].variableSlot, 0u);
    EXPECT_EQ(h->nodeTable[4].variableSlot, 1u);
    EXPECT_EQ(h->nodeTable[0].dependents[0], 4u);  // decreasing order: 4, 2, 1
    morvaHandleRelease(h);
}

TEST_F(ContextFixture, ConstantsCopiedOnlyWhenMisaligned) {
    for (uint32_t misalign : {0u, 8u}) {
        PackageBuilder p = samplePackage();
        p.constantsMisalign = misalign;
        std::vector<uint8_t> bytes = p.bytes();
        AlignedBytes pkg(bytes);
        MorvaHandle* h = nullptr;
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
        const uint8_t* inPackage = pkg.data + rd32(h->view.trailer + TrConstantsOffset);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h->constants) % 16, 0u);
        EXPECT_EQ(h->constants == inPackage, misalign == 0);
        EXPECT_EQ(memcmp(h->constants, inPackage, 32), 0);
        morvaHandleRelease(h);
    }
}

TEST_F(ContextFixture, CodeIsCopiedToExecutablePages) {
    PackageBuilder p = samplePackage();
    p.code = {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 7; ret
    MorvaHandle* h = nullptr;
    ASSERT_EQ(load(p, &h), MorvaSuccess);
    ASSERT_NE(h->code.base, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(h->code.base)(), 7);
    morvaHandleRelease(h);
}

TEST_F(ContextFixture, HardResourcesAreCopied) {
    std::vector<uint8_t> bytes = samplePackage().bytes();
    AlignedBytes pkg(bytes);
    MorvaHardResources hard{};
    hard.imageMemoryBudget = 1;
    hard.workerExcluded[1] = 1;
    MorvaHandle* a = nullptr;
    MorvaHandle* b = nullptr;
    ASSERT_EQ(morvaHandleInit(&a, ctx, pkg.data, pkg.size, &hard), MorvaSuccess);
    ASSERT_EQ(morvaHandleInit(&b, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    EXPECT_EQ(a->imageMemory.imageMemoryBudget, 1u);  // a 1-byte budget is a real limit
    EXPECT_EQ(a->currentHard.workerExcluded[1], 1);
    EXPECT_EQ(memcmp(&a->initialHard, &hard, sizeof hard), 0);
    EXPECT_EQ(b->imageMemory.imageMemoryBudget, UINT64_MAX);
    // Two handles from one package share nothing but the package bytes.
    EXPECT_NE(a->committedArea, b->committedArea);
    EXPECT_EQ(ctx->handles, b);
    EXPECT_EQ(b->contextNext, a);
    morvaHandleRelease(a);
    EXPECT_EQ(ctx->handles, b);
    EXPECT_EQ(b->contextNext, nullptr);
    morvaHandleRelease(b);
    EXPECT_EQ(ctx->handles, nullptr);
}

TEST_F(ContextFixture, MalformedPackagesAreRefused) {
    struct Case { const char* what; void (*change)(PackageBuilder&); };
    const Case cases[] = {
        {"output names a missing node", [](PackageBuilder& p) { p.outputs[0].node = 4; }},
        {"input names a missing node", [](PackageBuilder& p) { p.inputs[0].dependents = {9}; }},
        {"value slot past the variable area", [](PackageBuilder& p) { p.inputs[0].slot = 200; }},
        {"node reads a later node", [](PackageBuilder& p) { PackageBuilder::put32(p.nodes[1], 4, 2); }},
        {"node reads itself", [](PackageBuilder& p) { PackageBuilder::put32(p.nodes[1], 4, 1); }},
        {"more references than counted", [](PackageBuilder& p) { p.inputReferenceCount = 2; }},
        {"variable slots too many", [](PackageBuilder& p) { p.log2Slots = 40; }},
        {"initial values larger than the area", [](PackageBuilder& p) { p.initialValues.assign(1024, 1); }},
    };
    for (const Case& c : cases) {
        PackageBuilder p = samplePackage();
        c.change(p);
        EXPECT_EQ(load(p), MorvaPackageMalformed) << c.what;
    }
}

TEST_F(ContextFixture, TruncatedTablesAreRefused) {
    std::vector<uint8_t> bytes = samplePackage().bytes();
    PackageView v;
    ASSERT_EQ(parsePackage(bytes.data(), bytes.size(), v), Success);
    size_t trailerEnd = size_t(v.trailer - v.start) + TrailerBytes;
    size_t lastRecord = nodeOffset(v, v.nodeCount - 1), refRecord = nodeOffset(v, 2);
    // Cut inside the header, the tables, the descriptors, a record's fixed bytes, a record's references.
    for (size_t size : {size_t(2), size_t(3), size_t(4), size_t(20), trailerEnd - 1, trailerEnd + 4, lastRecord + 2,
                        refRecord + 14}) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(size));
        AlignedBytes pkg(cut);
        MorvaHandle* h = nullptr;
        EXPECT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaPackageMalformed) << size;
    }
}

TEST_F(ContextFixture, MutatedPackagesNeverCrash) {
    // Truncations, bit flips and huge counts and offsets; each load returns a code or a handle.
    PackageBuilder base = samplePackage();
    base.code = {0xC3};
    std::vector<uint8_t> bytes = base.bytes();
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> m = bytes;
        switch (round % 4) {
        case 0: m.resize(rng() % m.size()); break;
        case 1:
            for (int k = 0; k < 1 + int(rng() % 4); ++k) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 2: {
            size_t at = rng() % (m.size() - 4);
            uint32_t big = (rng() & 1) ? 0xFFFFFFFFu : 0x7FFFFFF0u + (rng() % 16);
            memcpy(m.data() + at, &big, 4);
            break;
        }
        default: {
            size_t at = rng() % (m.size() - 2);
            m[at] = uint8_t(rng());
            m[at + 1] = uint8_t(rng());
            m.resize(m.size() - rng() % 8);
            break;
        }
        }
        if (m.empty()) m.push_back(0x89);
        AlignedBytes pkg(m);
        MorvaHandle* h = nullptr;
        MorvaErrorCode rc = morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr);
        if (rc == MorvaSuccess) {
            ++accepted;
            MorvaPackageDesc pd;
            morvaHandleGetDesc(h, &pd);
            for (uint32_t i = 0; i < pd.outputCount; ++i) {
                MorvaOutputDesc od;
                EXPECT_EQ(morvaHandleGetOutputDesc(h, i, &od), MorvaSuccess);
            }
            for (uint32_t i = 0; i < pd.inputCount; ++i) {
                MorvaInputDesc id;
                MorvaInputImageDesc im;
                EXPECT_EQ(morvaHandleGetInputDesc(h, i, &id), MorvaSuccess);
                morvaHandleGetInputImageDesc(h, i, &im);
            }
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        } else {
            EXPECT_EQ(h, nullptr);
        }
    }
    EXPECT_GT(accepted, 0);
}
