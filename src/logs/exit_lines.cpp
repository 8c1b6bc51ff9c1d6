// The line writers of EXITCODE.INF. Each opens the file for appending,
// writes its part and closes it again; errors leave the part out.
#include <cstdint>
#include <string>

#include "logs/exit_info.h"
#include "platform/dos.h"

namespace {

constexpr size_t kMaxLabel = 15;

void Append(const std::string& file_name, const std::string& text) {
  platform::DosFile file;
  if (!platform::FileAppendOpen(file, file_name)) return;
  platform::FileWrite(file, text.data(), static_cast<uint32_t>(text.size()));
  platform::FileClose(file);
}

}  // namespace

std::string HexWord(uint16_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(4, '0');
  for (int i = 3; i >= 0; --i) {
    text[i] = kDigits[value & 0x0F];
    value = static_cast<uint16_t>(value >> 4);
  }
  return text;
}

void WriteHexWord(uint16_t value, const std::string& file_name) {
  Append(file_name, HexWord(value) + "\r\n");
}

void WriteWordLine(const std::string& label, uint16_t value, const std::string& file_name) {
  Append(file_name, label.substr(0, kMaxLabel) + "$");
  WriteHexWord(value, file_name);
}

// A host pointer as segment and offset: the two 16-bit halves of its low 32 bits.
void WritePointerLine(const std::string& label, const void* pointer, const std::string& file_name) {
  if (pointer == nullptr) {
    Append(file_name, label.substr(0, kMaxLabel) + "NIL\r\n");
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  Append(file_name, label.substr(0, kMaxLabel) + "$");
  WriteHexWord(static_cast<uint16_t>(address >> 16), file_name);
  Append(file_name, ":");
  WriteHexWord(static_cast<uint16_t>(address), file_name);
  Append(file_name, "\r\n");
}
