// A text file (configuration, control file) read line by line in bounded
// pieces: a line of any length, and a file of any size, cost a few
// kilobytes. Lines end in LF or CR LF; each is kept to its first max_length
// characters and the rest of it is skipped, as a DOS program reading into a
// string of that length does. A DOS editor's end-of-file mark (^Z) alone
// at the very end is no line.
#pragma once
#include <cstddef>
#include <string>

#include "platform/dos.h"

namespace platform {

class TextLines {
 public:
  // False when the file cannot be opened for reading.
  bool Open(const std::string& path, size_t max_length);
  // The next line; false at the end, or when a read failed (Failed).
  bool Next(std::string& line);
  bool Failed() const { return failed_; }

 private:
  bool Fill();

  static constexpr size_t kPiece = 8192;
  DosFile file_;
  size_t max_length_ = 0;
  char piece_[kPiece];
  size_t at_ = 0;
  size_t held_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace platform
