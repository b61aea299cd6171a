// The intrusive queue between the dispatcher and the workers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/mpsc_queue.h"

namespace morva {
namespace {

struct Node : QueueNode {
    uint32_t producer;
    uint32_t seq;
};

TEST(MpscQueue, FifoAcrossDrainAndRefill) {
    MpscQueue q;
    q.init();
    EXPECT_EQ(q.pop(), nullptr);
    Node n[4];
    for (uint32_t round = 0; round < 3; ++round) {
        // Draining hands out the last node too (the stub goes behind it) and leaves a usable queue.
        for (uint32_t i = 0; i < 4; ++i) {
            n[i].seq = i;
            q.push(&n[i]);
        }
        for (uint32_t i = 0; i < 4; ++i) {
            auto* got = static_cast<Node*>(q.pop());
            ASSERT_NE(got, nullptr) << round << " " << i;
            EXPECT_EQ(got->seq, i);
        }
        EXPECT_EQ(q.pop(), nullptr);
    }
    // One node at a time, the case that re-inserts the stub on every pop.
    for (uint32_t i = 0; i < 4; ++i) {
        q.push(&n[i]);
        EXPECT_EQ(q.pop(), &n[i]);
        EXPECT_EQ(q.pop(), nullptr);
    }
}

TEST(MpscQueue, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
    constexpr uint32_t Producers = 4, PerProducer = 20000;
    MpscQueue q;
    q.init();
    std::vector<Node> nodes(Producers * PerProducer);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < Producers; ++p)
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < PerProducer; ++i) {
                Node& n = nodes[p * PerProducer + i];
                n.producer = p;
                n.seq = i;
                q.push(&n);
                q.count.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::vector<uint32_t> next(Producers, 0);
    uint32_t received = 0;
    while (received < Producers * PerProducer) {
        QueueNode* got = q.pop();
        if (!got) {
            std::this_thread::yield();
            continue;
        }
        auto* n = static_cast<Node*>(got);
        ASSERT_LT(n->producer, Producers);
        ASSERT_EQ(n->seq, next[n->producer]) << "producer " << n->producer;
        ++next[n->producer];
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.count.load(), Producers * PerProducer);
}

}  // namespace
}  // namespace morva
