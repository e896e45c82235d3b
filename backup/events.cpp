// The bounded queue of errors met while reading.
#include "backup/events.hpp"

namespace backup {

// Raised before any drop, so the worst severity counts dropped errors too; only clear() lowers it.
void event_queue::push(const error& e)
{
    const severity s = severity_of(e.code);
    if (static_cast<int>(s) > static_cast<int>(worst_))
        worst_ = s;
    if (count_ == CAPACITY) {
        // When full, the oldest slot is freed and reused: with head 5, head becomes 6 and the new
        // error lands at (6+63)%64 = 5.
        head_ = (head_ + 1) % CAPACITY;
        --count_;
        ++dropped_;
    }
    ring_[(head_ + count_) % CAPACITY] = e;
    ++count_;
}

bool event_queue::pop(error& out)
{
    if (count_ == 0)
        return false;
    out = ring_[head_];
    head_ = (head_ + 1) % CAPACITY;
    --count_;
    return true;
}

void event_queue::clear()
{
    head_ = count_ = dropped_ = 0;
    worst_ = severity::note;
}

} // namespace backup
