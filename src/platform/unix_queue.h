// What a Unix stream socket still holds of our writes. The kernel reports
// the memory its unread writes take (their bytes plus bookkeeping that
// depends on each write's size), not their bytes, and frees a write only
// once it has all been read. The writes are kept here with what each added
// to the kernel's figure; a figure smaller than the newer writes' share says
// that the older ones have been read.
#pragma once
#include <cstddef>
#include <deque>

namespace platform {

class UnixQueue {
 public:
  // A write of n bytes; before and after: the kernel's figure around it.
  void Wrote(size_t n, long before, long after);
  // The kernel's figure now; returns the bytes still unread (a write the
  // peer has begun to read counts whole). Never less than what is unread,
  // as a write's share is never taken for more than it is.
  size_t Unread(long figure);
  void Clear();

 private:
  struct Write {
    size_t bytes;
    size_t charge;
  };
  static constexpr size_t kMaxWrites = 256;
  std::deque<Write> writes_;
  size_t bytes_ = 0;
  size_t charge_ = 0;
};

}  // namespace platform
