// Reading video memory back in tests: cells as code page 437 text, their
// attributes, and a clean screen to start from.
#pragma once
#include <cstdint>
#include <string>

namespace screen_test {

// count characters of row from column (1-based), code page 437 bytes.
std::string Cells(int row, int column, int count);
// True when every one of count cells from (row, column) has attribute.
bool AllAttributes(int row, int column, int count, uint8_t attribute);
// The attributes of count cells, as "1E 1E 70 ..." for readable failures.
std::string AttributeList(int row, int column, int count);
// Colour mode, blank memory, whole-screen window, attribute 0x07, direct writes.
void FreshScreen();

}  // namespace screen_test
