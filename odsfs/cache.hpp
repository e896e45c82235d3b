// A cache bounded in bytes that forgets the least recently used entries when
// full, safe to share between threads: what odsfs keeps of a volume stays
// under a fixed ceiling whatever the volume holds.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace odsfs {

template <typename Key, typename Value> class bounded_cache {
  public:
    // What one entry costs beyond the bytes its caller counts: the list and
    // index nodes, the key and the value themselves.
    static constexpr std::size_t ENTRY_OVERHEAD = 2 * sizeof(Key) + sizeof(Value) + 96;

    explicit bounded_cache(std::size_t budget_bytes) : budget_(budget_bytes) {}

    // A copy of the value for key, now the most recently used; none when absent.
    std::optional<Value> find(const Key& key)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto at = index_.find(key);
        if (at == index_.end())
            return std::nullopt;
        order_.splice(order_.begin(), order_, at->second);
        return at->second->value;
    }

    // Stores value for key, whose heap bytes (key and value) the caller counts
    // in extra_bytes, forgetting the least recently used entries beyond the
    // budget. With keep_first, a value already held for key stays.
    void put(const Key& key, Value value, std::size_t extra_bytes, bool keep_first = false)
    {
        const std::size_t cost = ENTRY_OVERHEAD + extra_bytes;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto at = index_.find(key); at != index_.end()) {
            order_.splice(order_.begin(), order_, at->second);
            if (keep_first)
                return;
            used_ -= at->second->cost;
            at->second->value = std::move(value);
            at->second->cost = cost;
            used_ += cost;
        } else {
            order_.push_front({key, std::move(value), cost});
            index_.emplace(key, order_.begin());
            used_ += cost;
        }
        while (used_ > budget_ && order_.size() > 1) {
            used_ -= order_.back().cost;
            index_.erase(order_.back().key);
            order_.pop_back();
        }
    }

    [[nodiscard]] std::size_t size() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return order_.size();
    }
    [[nodiscard]] std::size_t bytes() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return used_;
    }

  private:
    struct entry {
        Key key;
        Value value;
        std::size_t cost;
    };
    std::size_t budget_;
    std::size_t used_ = 0;
    mutable std::mutex mutex_;
    std::list<entry> order_;
    std::unordered_map<Key, typename std::list<entry>::iterator> index_;
};

} // namespace odsfs
