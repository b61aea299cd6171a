// Cache-transfer records through morvaHandleTransferCache between two handles of one small package
// (a bitmap node reading an image input, a uniform colour, a blend of the two, a gradient map reading
// a float input, a grey uniform), both rendered first so they hold cached results; then the
// destination is rendered, and the emptied source once more.
//
// The record is the fuzzer's bytes in an exactly sized block. Its header's table sizes are clamped to
// the bytes that follow it, as a host's own record always describes itself; the tag and version are
// made valid unless bit 0 of the unread word is set, so that most inputs reach the tables.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::fuzz;
using morva::test::PackageBuilder;

namespace {

const std::vector<uint8_t>& packageBytes() {
    static const std::vector<uint8_t> bytes = [] {
        PackageBuilder p;
        std::vector<uint8_t> bitmap = PackageBuilder::node(33, 0x44, 0x08, {0});
        PackageBuilder::put32(bitmap, 4, 18);
        p.nodes.push_back(bitmap);
        p.nodes.push_back(PackageBuilder::node(13, 0x44, 3, {0, 0x20, 0x80, 0xE0, 0xFF}));
        std::vector<uint8_t> blend = PackageBuilder::node(3, 0x44, 0, {0, 0});
        PackageBuilder::put32(blend, 8, 0);
        PackageBuilder::put32(blend, 12, 1);
        p.nodes.push_back(blend);
        std::vector<uint8_t> map = PackageBuilder::node(1, 0x45, 0, {0});
        PackageBuilder::put32(map, 4, 2);
        p.nodes.push_back(map);
        p.nodes.push_back(PackageBuilder::node(12, 0x33, 1, {0, 0, 0, 0x80, 0x3E}));
        p.outputs = {{1, uint16_t(0 << 4), 0, 3}, {2, uint16_t(1 << 4), 0, 2}, {3, uint16_t(12 << 4), 0, 4},
                     {4, uint16_t((16 << 4) | 2), 0, 0}};
        p.inputs = {{0, 16, 7, {3}}, {5, 18, 8, {0}}, {0, 20, 9, {}, true}, {5, 22, 11, {}}};
        p.initialValues.assign(16, 0);
        const float half = 0.5f;
        memcpy(p.initialValues.data(), &half, 4);
        p.inputReferenceCount = -1;
        return p.bytes();
    }();
    return bytes;
}

// The picture both handles' image input shows (20 x 12 RGBA8).
const MorvaImageInput* picture() {
    static std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> px(20 * 12 * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37);
        return px;
    }();
    static MorvaImageInput image = [] {
        MorvaImageInput r{};
        r.data = pixels.data();
        r.dataSize = uint32_t(pixels.size());
        r.width = 20;
        r.height = 12;
        r.pixelFormat = 0;
        r.mipmapCount = 1;
        return r;
    }();
    return &image;
}

MorvaHandle* loadAndRender(const Block& pkg, float value) {
    MorvaHandle* h = nullptr;
    if (morvaHandleInit(&h, context(), pkg.data, pkg.size, fuzzHard()) != MorvaSuccess) abort();
    if (morvaHandlePushSetInput(h, 0, 1, 5, picture(), nullptr) != MorvaSuccess) abort();
    if (morvaHandlePushSetInput(h, 0, 0, 0, &value, nullptr) != MorvaSuccess) abort();
    renderAll(h);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Block pkg(packageBytes());
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < sizeof(MorvaCacheTransferRecord)) bytes.resize(sizeof(MorvaCacheTransferRecord));
    MorvaCacheTransferRecord head;
    memcpy(&head, bytes.data(), sizeof head);
    if (!(head.unused & 1)) {
        head.tag = 0x434D4150u;
        head.recordVersion = 0x10000u | (head.recordVersion & 0xFFFF);
    }
    uint64_t room = bytes.size() - sizeof head;
    auto fit = [&](uint32_t& count, uint64_t unit) {
        if (uint64_t(count) * unit > room) count = uint32_t(room / unit);
        room -= uint64_t(count) * unit;
    };
    fit(head.nodePairCount, 8);
    fit(head.valuePairCount, 8);
    fit(head.invalidateCount, 4);
    fit(head.conditionalBytes, 1);
    fit(head.valueBytes, 1);
    memcpy(bytes.data(), &head, sizeof head);
    Block record(bytes);

    MorvaHandle* dst = loadAndRender(pkg, 0.25f);
    MorvaHandle* src = loadAndRender(pkg, 0.75f);
    const MorvaErrorCode rc =
        morvaHandleTransferCache(dst, src, reinterpret_cast<const MorvaCacheTransferRecord*>(record.data));
    if (rc != MorvaSuccess && rc != MorvaCacheRecordInvalid && rc != MorvaCacheRecordEmpty) abort();
    renderAll(dst);
    renderAll(src);
    if (morvaHandleRelease(dst) != MorvaSuccess || morvaHandleRelease(src) != MorvaSuccess) abort();
    return 0;
}
