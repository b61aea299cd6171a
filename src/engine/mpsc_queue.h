// Intrusive multi-producer single-consumer queue of the classic stub-node form. A node's first field
// is its next pointer; the queue itself never allocates. Any thread may push; one thread pops.
#pragma once
#include <atomic>
#include <cstdint>

namespace morva {

struct QueueNode {
    std::atomic<QueueNode*> next{nullptr};
};

struct MpscQueue {
    // Producers and the consumer touch different ends; keep them on separate cache lines.
    alignas(64) std::atomic<QueueNode*> tail{nullptr};
    alignas(64) QueueNode* head = nullptr;
    QueueNode stub;
    std::atomic<uint32_t> count{0};

    // Resets to the empty state (only while no other thread uses the queue).
    void init() {
        stub.next.store(nullptr, std::memory_order_relaxed);
        head = &stub;
        tail.store(&stub, std::memory_order_relaxed);
        count.store(0, std::memory_order_relaxed);
    }

    void push(QueueNode* node) {
        node->next.store(nullptr, std::memory_order_relaxed);
        QueueNode* prev = tail.exchange(node, std::memory_order_acq_rel);
        // Until this store lands the consumer sees the queue end at prev; it then simply reports
        // empty, and the producer's wake-up that follows makes it look again.
        prev->next.store(node, std::memory_order_release);
    }

    // The oldest node, or null when the queue is empty (or a push is half done).
    QueueNode* pop() {
        QueueNode* h = head;
        QueueNode* next = h->next.load(std::memory_order_acquire);
        if (h == &stub) {
            if (!next) return nullptr;
            head = next;
            h = next;
            next = next->next.load(std::memory_order_acquire);
        }
        if (next) {
            head = next;
            return h;
        }
        if (h != tail.load(std::memory_order_acquire)) return nullptr;
        // h is the last node: put the stub behind it so h can be handed out.
        push(&stub);
        next = h->next.load(std::memory_order_acquire);
        if (next) {
            head = next;
            return h;
        }
        return nullptr;
    }
};

}  // namespace morva
