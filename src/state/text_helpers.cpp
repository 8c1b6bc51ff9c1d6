// TextToNumber, FileExists and DirectoryPart.
#include <cstdint>

#include "platform/dos.h"
#include "state/text_helpers.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t TextToNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i >= text.size()) return 0;
  // The magnitude may reach 2^31 only for a negative number.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= base) return 0;
    value = value * base + digit;
    if (value > limit) return 0;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool FileExists(const std::string& name) {
  // A read-only file counts as missing, as under DOS, even for root.
  if (name.empty() || platform::IsDirectory(name) || platform::IsReadOnlyFile(name)) return false;
  platform::DosFile file;
  if (!platform::FileOpen(file, name, platform::OpenMode::ReadWrite)) return false;
  platform::FileClose(file);
  return true;
}

// On Linux only '/' separates directories: ':' and '\\' are characters of a
// local name like any other.
std::string DirectoryPart(const std::string& name) {
  const std::string head = name.substr(0, 80);
  const size_t last = head.find_last_of('/');
  if (last == std::string::npos) return ".";
  return head.substr(0, last + 1);
}
