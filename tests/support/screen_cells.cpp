/*
 * Reads the emulated screen back cell by cell, from column to column + count - 1 of one row, and
 * puts it into a known state before a test.
 */
#include "screen_cells.h"

#include <cstdio>

#include "platform/bios.h"
#include "platform/video.h"
#include "screen/scr.h"

namespace screen_test {

std::string Cells(int row, int column, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>(platform::ScreenChar(row, column + i));
  return out;
}

bool AllAttributes(int row, int column, int count, uint8_t attribute) {
  for (int i = 0; i < count; ++i) {
    if (platform::ScreenAttribute(row, column + i) != attribute) return false;
  }
  return true;
}

std::string AttributeList(int row, int column, int count) {
  std::string out;
  char buffer[4];
  for (int i = 0; i < count; ++i) {
    snprintf(buffer, sizeof buffer, "%02X", platform::ScreenAttribute(row, column + i));
    // The space goes before each cell but the first, so a count of 0 gives an empty string.
    if (!out.empty()) out += ' ';
    out += buffer;
  }
  return out;
}

void FreshScreen() {
  platform::SetVideoMode(3);
  platform::VideoReset();
  BiosScreenWrites = false;
  ScrReset();
}

}  // namespace screen_test
