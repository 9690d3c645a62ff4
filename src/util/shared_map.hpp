#pragma once
// A hash map behind a fair read-write lock. Many readers or one writer, first in,
// first out between them; holders may keep the lock across waits.
// The hash is keyed with random bits from the OS, so iteration order differs per run.
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "util/fair_rwlock.hpp"
#include "util/uuid.hpp"

namespace pal {

template <class K>
struct SeededHash {
    std::size_t seed = [] {
        std::uint8_t b[sizeof(std::size_t)];
        random_bytes(b);
        std::size_t s = 0;
        for (auto x : b) s = (s << 8) | x;
        return s;
    }();
    std::size_t operator()(const K& k) const noexcept {
        std::size_t h = std::hash<K>{}(k) ^ seed;
        // splitmix64 finaliser, so the seed reaches every bit.
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 31;
        return h;
    }
};

template <class K, class V>
class SharedMap {
public:
    using Map = std::unordered_map<K, V, SeededHash<K>>;

    class ReadGuard {
    public:
        explicit ReadGuard(const SharedMap& m) : lock_(m.lock_), map_(&m.map_) {}
        const Map& operator*() const { return *map_; }
        const Map* operator->() const { return map_; }

    private:
        std::shared_lock<FairRwLock> lock_;
        const Map* map_;
    };

    class WriteGuard {
    public:
        explicit WriteGuard(SharedMap& m) : lock_(m.lock_), map_(&m.map_) {}
        Map& operator*() const { return *map_; }
        Map* operator->() const { return map_; }

    private:
        std::unique_lock<FairRwLock> lock_;
        Map* map_;
    };

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }

private:
    mutable FairRwLock lock_;
    Map map_;
};

}  // namespace pal
