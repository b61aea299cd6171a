// A small valid package used by the interface and package tests:
//   node 0: uniform colour (no inputs)      node 1: one input (node 0)
//   node 2: two inputs (nodes 0 and 1)       node 3: colour bitmap input, 16-bit depth, size 2^5 x 2^3
// outputs (sorted by id): 10 -> node 2, 200 -> node 1 (dynamic size), 0xFFFFFFF0 -> node 0
// inputs: id 7 float (slot 16, read by node 1), id 8 image (slot 18, read by node 3),
//         id 9 float read by every node (slot 20), id 11 image bound to no node
#pragma once
#include "support/package_builder.h"

namespace morva::test {

inline PackageBuilder samplePackage() {
    PackageBuilder p;
    p.nodes.push_back(PackageBuilder::node(13, 0x44, 0, {0, 0, 0, 0, 0}));
    std::vector<uint8_t> n1 = PackageBuilder::node(1, 0x55, 0, {0});
    PackageBuilder::put32(n1, 4, 0);
    p.nodes.push_back(n1);
    std::vector<uint8_t> n2 = PackageBuilder::node(3, 0x66, 0, {0, 0});
    PackageBuilder::put32(n2, 8, 0);
    PackageBuilder::put32(n2, 12, 1);
    p.nodes.push_back(n2);
    p.nodes.push_back(PackageBuilder::node(33, 0x53, 0, {0x40, 0, 0, 0, 0}));
    p.outputs = {{10, uint16_t((2 << 4) | 3), 0, 2}, {200, uint16_t(0x0C << 4), 0x80, 1}, {0xFFFFFFF0u, 0, 0, 0}};
    p.inputs = {{0, 16, 7, {1}}, {5, 18, 8, {3}}, {0, 20, 9, {}, true}, {5, 22, 11, {}}};
    p.initialValues.assign(16, 0);
    float half = 0.5f;
    memcpy(p.initialValues.data(), &half, 4);
    p.constants.assign(32, 0xAB);
    p.inputReferenceCount = 3;
    return p;
}

}  // namespace morva::test
