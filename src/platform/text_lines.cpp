#include "platform/text_lines.h"

#include <cstring>

namespace platform {

bool TextLines::Open(const std::string& path, size_t max_length) {
  max_length_ = max_length;
  at_ = held_ = 0;
  ended_ = failed_ = false;
  return FileOpen(file_, path, OpenMode::ReadOnly);
}

bool TextLines::Fill() {
  if (ended_ || !file_.fd.Valid()) return false;
  uint32_t got = 0;
  if (!FileRead(file_, piece_, kPiece, got)) failed_ = true;
  if (failed_ || got == 0) {
    ended_ = true;
    FileClose(file_);
    return false;
  }
  at_ = 0;
  held_ = got;
  return true;
}

bool TextLines::Next(std::string& line) {
  line.clear();
  // One character beyond the kept ones: the CR of a CR LF ending.
  const size_t keep = max_length_ + 1;
  bool any = false;
  bool cut = false;
  for (;;) {
    if (at_ == held_ && !Fill()) break;
    any = true;
    const char* start = piece_ + at_;
    const size_t left = held_ - at_;
    const void* found = memchr(start, '\n', left);
    const size_t n = found ? static_cast<size_t>(static_cast<const char*>(found) - start) : left;
    const size_t room = keep - line.size();
    if (n > room) cut = true;
    line.append(start, n < room ? n : room);
    at_ += n;
    if (found) {
      ++at_;
      break;
    }
  }
  if (failed_ || !any) return false;
  if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_length_) line.resize(max_length_);
  if (ended_ && line == "\x1A") return false;
  return true;
}

}  // namespace platform
