#pragma once

// Fixed-size blocks for the heap parts of json::Value: the string, array and object headers and
// the box of a spilled span. A document holds tens of thousands of them, and building, copying and
// dropping one used to spend most of its time in malloc and free on these small blocks.
//
// Each thread keeps up to two batches of free blocks and takes or frees a block without a lock;
// batches beyond that, and every block a thread still holds when it ends, go to one shared depot
// that any thread refills from. A block may be freed on another thread than the one that took it.
// Memory comes in slabs that stay with the pool for the life of the process: a freed block is
// reused, never returned to the system, so what the pool holds is the peak of blocks alive at once.

#include <cstddef>
#include <new>
#include <sanitizer/asan_interface.h>

namespace json {

namespace detail {

// A free block. `next` chains the blocks of one batch; the first block of a batch in the shared
// depot also carries the next batch and its own batch's length.
struct PoolNode {
    PoolNode* next;
    PoolNode* next_batch;
    size_t count;
};

struct PoolList {
    PoolNode* head = nullptr;
    size_t count = 0;
};

// One thread's blocks. Trivial, so taking and freeing a block reach it without a thread-local
// guard; the pool registers the hand-over to the depot on a thread's first slow call.
struct PoolCache {
    PoolList current;
    PoolList spare;
    std::byte* bump = nullptr;
    std::byte* bump_end = nullptr;
    bool armed = false;
    bool retired = false;
};

extern constinit thread_local PoolCache pool_cache;

inline constexpr size_t pool_batch_nodes = 256;

} // namespace detail

class NodePool {
public:
    static constexpr size_t node_size = 32;
    static constexpr size_t node_alignment = 16;

    // A block of `node_size` bytes aligned to `node_alignment`; throws std::bad_alloc when no
    // slab can be had.
    static void* allocate()
    {
        detail::PoolList& list = detail::pool_cache.current;
        detail::PoolNode* node = list.head;
        if (!node) return allocate_slow();
        reveal(node);
        list.head = node->next;
        --list.count;
        return node;
    }
    // Gives back a block from `allocate`, on any thread, also while the process exits.
    static void deallocate(void* block) noexcept
    {
        detail::PoolList& list = detail::pool_cache.current;
        // An empty list (the thread's first block) and a full one take the slow path.
        if (list.count - 1 >= detail::pool_batch_nodes - 1) return deallocate_slow(block);
        auto* node = static_cast<detail::PoolNode*>(block);
        node->next = list.head;
        hide(node);
        list.head = node;
        ++list.count;
    }

    // Bytes the pool has taken from the system so far (all slabs, in use or free). Tests see
    // through it that the pool stops growing.
    static size_t reserved_bytes();

    // Free blocks are poisoned under AddressSanitizer, so a value used after it was dropped is
    // still reported; the pool reveals a block only while it reads or writes its links.
    static void hide(void* node)
    {
        ASAN_POISON_MEMORY_REGION(node, node_size);
        (void)node;
    }
    static void reveal(void* node)
    {
        ASAN_UNPOISON_MEMORY_REGION(node, node_size);
        (void)node;
    }

private:
    static void* allocate_slow();
    static void deallocate_slow(void* block) noexcept;
};

// A `T` built in a block of the pool; `destroy_node` ends it and gives the block back.
template<class T, class... Args>
T* make_node(Args&&... args)
{
    static_assert(sizeof(T) <= NodePool::node_size && alignof(T) <= NodePool::node_alignment);
    void* node = NodePool::allocate();
    try {
        return new (node) T(static_cast<Args&&>(args)...);
    } catch (...) {
        NodePool::deallocate(node);
        throw;
    }
}

template<class T>
void destroy_node(T* node) noexcept
{
    node->~T();
    NodePool::deallocate(node);
}

} // namespace json
