#include "platform/json/node_pool.h"

#include <atomic>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

namespace json {

constinit thread_local detail::PoolCache detail::pool_cache;

namespace {

using detail::pool_batch_nodes;
using Cache = detail::PoolCache;
using List = detail::PoolList;
using Node = detail::PoolNode;

// Blocks in one slab: 64 KiB, the first block of which links the slabs together so that every
// one stays reachable.
constexpr size_t slab_nodes = 2048;
constexpr size_t slab_bytes = slab_nodes * NodePool::node_size;
static_assert(sizeof(Node) <= NodePool::node_size);

void push(List& list, void* block)
{
    auto* node = static_cast<Node*>(block);
    node->next = list.head;
    NodePool::hide(node);
    list.head = node;
    ++list.count;
}

void* pop(List& list)
{
    Node* node = list.head;
    NodePool::reveal(node);
    list.head = node->next;
    --list.count;
    return node;
}

// Shared by every thread. Never destroyed (it has nothing to destroy), so a value dropped during
// static destruction, after its thread's cache is gone, still finds it.
struct Depot {
    std::mutex mutex;
    Node* batches = nullptr;
    Node* slabs = nullptr;
    std::atomic<size_t> slab_count = 0;

    // Takes `list` as one batch. Holds the lock.
    void put(List list)
    {
        if (!list.head) return;
        NodePool::reveal(list.head);
        list.head->next_batch = batches;
        list.head->count = list.count;
        NodePool::hide(list.head);
        batches = list.head;
    }

    // One batch, or an empty list when the depot has none. Holds the lock.
    List take()
    {
        Node* batch = batches;
        if (!batch) return {};
        NodePool::reveal(batch);
        List list {batch, batch->count};
        batches = batch->next_batch;
        NodePool::hide(batch);
        return list;
    }

    // A fresh slab, linked into the list of slabs; returns where its free blocks begin and end.
    // Holds the lock.
    std::pair<std::byte*, std::byte*> new_slab()
    {
        auto* slab = static_cast<std::byte*>(::operator new(slab_bytes));
        auto* link = reinterpret_cast<Node*>(slab);
        link->next = slabs;
        slabs = link;
        slab_count.fetch_add(1, std::memory_order_relaxed);
        ASAN_POISON_MEMORY_REGION(slab + NodePool::node_size, slab_bytes - NodePool::node_size);
        return {slab + NodePool::node_size, slab + slab_bytes};
    }
};
static_assert(std::is_trivially_destructible_v<std::mutex>);

constinit Depot depot;

// The blocks of `[begin, end)` as one list.
List carve(std::byte* begin, std::byte* end)
{
    List list;
    for (std::byte* at = begin; at != end; at += NodePool::node_size) {
        NodePool::reveal(at);
        push(list, at);
    }
    return list;
}

// A full `current` (count `pool_batch_nodes`) sends every free of a retired thread to the slow
// path; its null head does the same for every allocation.
struct Flusher {
    void arm() { }
    ~Flusher()
    {
        Cache& c = detail::pool_cache;
        const List rest = carve(c.bump, c.bump_end);
        {
            std::lock_guard lock(depot.mutex);
            depot.put(std::exchange(c.current, {}));
            depot.put(std::exchange(c.spare, {}));
            depot.put(rest);
        }
        c.bump = c.bump_end = nullptr;
        c.retired = true;
        c.current.count = pool_batch_nodes;
    }
};

thread_local Flusher flusher;

// Once per thread, before the thread holds any block: the flusher's destructor must run at exit.
void arm(Cache& c)
{
    if (c.armed) return;
    flusher.arm();
    c.armed = true;
}

// A block for a thread whose cache is gone: straight from the depot.
void* allocate_retired()
{
    std::lock_guard lock(depot.mutex);
    List list = depot.take();
    if (!list.head) {
        auto [begin, end] = depot.new_slab();
        list = carve(begin, end);
    }
    void* node = pop(list);
    depot.put(list);
    return node;
}

} // namespace

void* NodePool::allocate_slow()
{
    Cache& c = detail::pool_cache;
    if (c.retired) return allocate_retired();
    arm(c);
    if (c.spare.count) {
        std::swap(c.current, c.spare);
        return pop(c.current);
    }
    if (c.bump == c.bump_end) {
        std::lock_guard lock(depot.mutex);
        c.current = depot.take();
        if (!c.current.head) std::tie(c.bump, c.bump_end) = depot.new_slab();
    }
    if (c.current.head) return pop(c.current);
    void* node = c.bump;
    c.bump += node_size;
    reveal(node);
    return node;
}

void NodePool::deallocate_slow(void* block) noexcept
{
    Cache& c = detail::pool_cache;
    if (c.retired) {
        List single;
        push(single, block);
        std::lock_guard lock(depot.mutex);
        depot.put(single);
        return;
    }
    arm(c);
    if (c.current.count == pool_batch_nodes) {
        if (c.spare.count) {
            std::lock_guard lock(depot.mutex);
            depot.put(c.spare);
        }
        c.spare = std::exchange(c.current, {});
    }
    push(c.current, block);
}

size_t NodePool::reserved_bytes()
{
    return depot.slab_count.load(std::memory_order_relaxed) * slab_bytes;
}

} // namespace json
