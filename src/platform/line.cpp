// What every host line offers the machine's wait by default.
#include "platform/line.h"

#include <poll.h>
#include <time.h>

#include <algorithm>

namespace platform {

void Line::WaitWritable(uint64_t max_us) {
  const int fd = PollFd();
  const bool wants_out = fd >= 0 && (PollEvents() & POLLOUT);
  const uint64_t slice = wants_out ? max_us : std::min<uint64_t>(max_us, 1000);
  timespec timeout{static_cast<time_t>(slice / 1000000), static_cast<long>((slice % 1000000) * 1000)};
  if (wants_out) {
    pollfd p{fd, POLLOUT, 0};
    ppoll(&p, 1, &timeout, nullptr);
  } else {
    ppoll(nullptr, 0, &timeout, nullptr);
  }
}

}  // namespace platform
