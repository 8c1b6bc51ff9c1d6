#include "platform/unix_queue.h"

namespace platform {

void UnixQueue::Wrote(size_t n, long before, long after) {
  if (n == 0) return;
  Unread(before);
  // The peer may have read older writes between the two figures, which
  // makes the difference smaller, never larger; and a write takes at least
  // its bytes.
  size_t charge = after > before ? static_cast<size_t>(after - before) : 0;
  if (charge < n) charge = n;
  if (writes_.size() >= kMaxWrites) {  // the two oldest go as one
    Write first = writes_.front();
    writes_.pop_front();
    writes_.front().bytes += first.bytes;
    writes_.front().charge += first.charge;
  }
  writes_.push_back(Write{n, charge});
  bytes_ += n;
  charge_ += charge;
}

size_t UnixQueue::Unread(long figure) {
  if (figure <= 0) {
    Clear();
    return 0;
  }
  const size_t held = static_cast<size_t>(figure);
  while (!writes_.empty() && charge_ - writes_.front().charge >= held) {
    bytes_ -= writes_.front().bytes;
    charge_ -= writes_.front().charge;
    writes_.pop_front();
  }
  return bytes_;
}

void UnixQueue::Clear() {
  writes_.clear();
  bytes_ = 0;
  charge_ = 0;
}

}  // namespace platform
