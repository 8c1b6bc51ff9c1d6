#include "screen/progress_bar.h"

#include "platform/cp437.h"
#include "screen/scr.h"

namespace {

constexpr int kBarColumn = 70;       // absolute column of the bar cells
constexpr int kBarWindowColumn = 67;
constexpr uint8_t kFilledAttribute = 0x1E;
// The percentage field holds three digits before its " %".
constexpr int64_t kLargestPercent = 999;

void WhiteOnBlue() {
  ScrSetColor(15);
  ScrSetBackground(1);
}

// done / total * scale, truncated toward zero. Multiplying first keeps whole
// results whole (29 of 100 is 29 %, not 28.999...).
int64_t Scaled(int32_t total, int32_t done, int scale) {
  return static_cast<int64_t>(static_cast<double>(done) * scale / static_cast<double>(total));
}

}  // namespace

void ResetProgressBar() {
  const std::string empty = Cp("▒▒");
  for (int row = 20; row >= 10; --row) {
    ScrSetColor(7);
    ScrSetBackground(1);
    ScrGoto(kBarWindowColumn, row - 8);
    ScrWrite(empty);
  }
  WhiteOnBlue();
  ScrGoto(20, 9);
  ScrWrite(std::string(6, ' '));
}

void FullProgressBar() {
  const std::string filled = Cp("▓▓");
  for (int row = 20; row >= 10; --row) ScrPut(filled, row, kBarColumn, kFilledAttribute);
  WhiteOnBlue();
}

void FillProgressBar(int32_t total, int32_t done, uint16_t height, bool marker) {
  if (done < 1 || total < 1) {
    WhiteOnBlue();
    return;
  }
  // Small files are shown full at once.
  if (done > total || total < 2048) FullProgressBar();
  ScrSetColor(14);
  ScrSetBackground(7);
  int64_t cells = Scaled(total, done, height);
  int h = cells >= height ? height : static_cast<int>(cells);
  if (h >= 1) {
    if (!marker) {
      const std::string filled = Cp("▓▓");
      for (int row = 21 - h; row <= 20; ++row) ScrPut(filled, row, kBarColumn, kFilledAttribute);
    } else {
      ScrSetColor(4);
      ScrGoto(kBarWindowColumn, 13 - h);
      ScrWrite(Cp("██"));
    }
  }
  WhiteOnBlue();
}

void ShowPercent(int32_t total, int32_t done) {
  if (done < 1 || total < 1) return;
  int64_t p = Scaled(total, done, 100);
  if (p > kLargestPercent) p = kLargestPercent;
  WhiteOnBlue();
  ScrGoto(20, 9);
  ScrWrite(static_cast<int32_t>(p));
  ScrSetColor(14);
  ScrSetBackground(1);
  ScrGoto(23, 9);
  ScrWrite(" %");
}

int PastHalfway(int32_t total, int32_t done) {
  if (done < 1 || total < 1) return 0;
  // More than half, exactly: one byte past the middle counts.
  return 2 * static_cast<int64_t>(done) > total ? 6 : 0;
}
