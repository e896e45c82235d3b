// The errors a reader has met and not yet handed out: a bounded queue, and
// the worst severity seen, which outlives the queue.
#pragma once

#include <array>
#include <cstddef>

#include "backup/error.hpp"

namespace backup {

class event_queue {
  public:
    static constexpr std::size_t CAPACITY = 64;

    // Queues e; when the queue is full the oldest is dropped (and counted).
    void push(const error& e);
    [[nodiscard]] bool pop(error& out);
    [[nodiscard]] severity worst() const { return worst_; }
    [[nodiscard]] std::size_t dropped() const { return dropped_; }
    void clear();

  private:
    std::array<error, CAPACITY> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t dropped_ = 0;
    severity worst_ = severity::note;
};

} // namespace backup
