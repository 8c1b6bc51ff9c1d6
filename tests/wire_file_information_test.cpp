// The file-information block and the octal time encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "protocol/wire.h"

namespace {

std::string Octal(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", v);
  return v == 0 ? "0" : text;
}

FileInformation Parse(const std::string& block) {
  return ParseFileInformation(reinterpret_cast<const uint8_t*>(block.data()),
                              static_cast<int>(block.size()));
}

TEST(WireTime, KnownDates) {
  EXPECT_EQ(JulianDay(1970, 1, 1), 2440588);
  EXPECT_EQ(JulianDay(1980, 1, 1), 2444240);
  uint32_t seconds = static_cast<uint32_t>(JulianDay(1993, 10, 4) - 2440588) * 86400 + 12 * 3600;
  EXPECT_EQ(seconds, 749736000u);
  EXPECT_EQ(DosTimeToOctal(PackTime(1993, 10, 4, 12, 0, 0)), "05454010100");
  EXPECT_EQ(Octal(749736000u), "05454010100");
  EXPECT_EQ(OctalToDosTime("05454010100"), PackTime(1993, 10, 4, 12, 0, 0));
}

TEST(WireTime, HourTermBeyondSixteenBits) {
  // 19:30:10 is 70210 seconds into the day; 19 * 3600 alone exceeds 65535.
  uint32_t day = static_cast<uint32_t>(JulianDay(1980, 1, 1) - 2440588) * 86400;
  uint32_t dos = PackTime(1980, 1, 1, 19, 30, 10);
  EXPECT_EQ(DosTimeToOctal(dos), Octal(day + 70210));
  EXPECT_EQ(OctalToDosTime(Octal(day + 70210)), dos);
}

TEST(WireTime, ZeroIsASingleDigit) {
  EXPECT_EQ(Octal(0), "0");
  EXPECT_EQ(OctalToDosTime("0"), PackTime(1970, 1, 1, 0, 0, 0));
}

TEST(WireTime, CalendarMatchesTheProlepticGregorianCalendar) {
  using namespace std::chrono;
  for (int32_t jdn = JulianDay(1900, 1, 1); jdn <= JulianDay(2200, 12, 31); ++jdn) {
    year_month_day ymd{sys_days{days{jdn - 2440588}}};
    int32_t y, m, d;
    CalendarDate(jdn, y, m, d);
    ASSERT_EQ(y, int(ymd.year())) << jdn;
    ASSERT_EQ(m, int(unsigned(ymd.month()))) << jdn;
    ASSERT_EQ(d, int(unsigned(ymd.day()))) << jdn;
    ASSERT_EQ(JulianDay(y, m, d), jdn);
  }
}

// Every DOS date whose seconds fit in 32 bits, at even-second times that walk
// through the day; and one whole day second by second.
TEST(WireTime, EveryDateRoundTrips) {
  const int32_t first = JulianDay(1980, 1, 1);
  const int32_t last = JulianDay(2106, 2, 6);
  for (int32_t jdn = first; jdn <= last; ++jdn) {
    int32_t y, m, d;
    CalendarDate(jdn, y, m, d);
    int32_t t = static_cast<int32_t>((static_cast<uint32_t>(jdn) * 7919u * 2u) % 86400u);
    uint32_t dos = PackTime(y, m, d, t / 3600, t / 60 % 60, t % 60);
    ASSERT_EQ(OctalToDosTime(DosTimeToOctal(dos)), dos) << y << "-" << m << "-" << d;
  }
  for (int32_t t = 0; t < 86400; t += 2) {
    uint32_t dos = PackTime(2024, 2, 29, t / 3600, t / 60 % 60, t % 60);
    ASSERT_EQ(OctalToDosTime(DosTimeToOctal(dos)), dos) << t;
  }
  uint32_t latest = PackTime(2106, 2, 7, 6, 28, 14);
  EXPECT_EQ(DosTimeToOctal(latest), Octal(0xFFFFFFFEu));
  EXPECT_EQ(OctalToDosTime(DosTimeToOctal(latest)), latest);
  // Past the 32-bit count the seconds wrap back to 1970.
  uint32_t beyond = PackTime(2107, 12, 31, 23, 59, 58);
  EXPECT_EQ(DosTimeToOctal(beyond),
            Octal(static_cast<uint32_t>(JulianDay(2107, 12, 31) - 2440588) * 86400u + 86398u));
}

TEST(WireFileInformation, ReadmeBlock) {
  std::string block = BuildFileInformation("README.TXT", 1200, PackTime(1993, 10, 4, 12, 0, 0));
  EXPECT_EQ(block, std::string("readme.txt\0" "1200 05454010100", 27));
  FileInformation info = Parse(block);
  EXPECT_EQ(info.name, "README.TXT");
  EXPECT_EQ(info.size, 1200);
  EXPECT_EQ(info.octal_time, "05454010100");
}

TEST(WireFileInformation, NamesLoseDriveAndDirectory) {
  struct Row { const char* sent; const char* stored; };
  const Row rows[] = {
      {"c:\\dl\\a.b", "A.B"}, {"../../etc/passwd", "PASSWD"}, {"a:b:c.d", "C.D"},
      {"x/y\\z.zip", "Z.ZIP"}, {"dir\\sub/f", "F"}, {"plain.txt", "PLAIN.TXT"},
      {"c:", ""},
  };
  for (const Row& row : rows) {
    std::string block = std::string(row.sent) + std::string("\0" "5 01", 4);
    EXPECT_EQ(Parse(block).name, row.stored) << row.sent;
  }
}

TEST(WireFileInformation, ParsingStopsAtTheDeliveredLength) {
  // Octal digits left in the buffer by an earlier, longer subpacket.
  std::string buffer = std::string("a.b\0" "5 0123", 10) + "4567";
  FileInformation info = ParseFileInformation(reinterpret_cast<const uint8_t*>(buffer.data()), 10);
  EXPECT_EQ(info.octal_time, "0123");
  EXPECT_EQ(info.size, 5);
}

// A size is decimal digits, at most what a position holds; anything else
// makes the block malformed (size 0), where the bytes were once folded in.
TEST(WireFileInformation, SizesAreDigitsOnly) {
  struct Row { std::string block; bool valid; int32_t size; const char* octal; };
  const Row rows[] = {
      {std::string("f\0" "12x 0777 junk", 15), false, 0, "0777"},
      {std::string("f\0" "99", 4), true, 99, ""},
      {std::string("f", 1), true, 0, ""},
      {std::string("f\0" "7 0189", 8), true, 7, "01"},
      {std::string("f\0" "4294967297 0", 14), false, 0, "0"},
      {std::string("f\0" "-5 0", 6), false, 0, "0"},
      {std::string("f\0" "2147483647 0", 14), true, 2147483647, "0"},
      {std::string("f\0" "2147483648 0", 14), false, 0, "0"},
      {std::string("f\0" "99999999999999999999 0", 24), false, 0, "0"},
  };
  for (const Row& row : rows) {
    FileInformation info = Parse(row.block);
    EXPECT_EQ(info.size_valid, row.valid) << row.block.substr(2);
    EXPECT_EQ(info.size, row.size) << row.block.substr(2);
    EXPECT_EQ(info.octal_time, row.octal);
  }
}

TEST(WireFileInformation, LongNamesAreCutToFitTheBlock) {
  std::string name(300, 'N');
  std::string block = BuildFileInformation(name, 123, PackTime(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(block.size(), 255u);
  FileInformation info = Parse(block);
  EXPECT_EQ(info.size, 123);
  EXPECT_EQ(info.octal_time, DosTimeToOctal(PackTime(2000, 1, 1, 0, 0, 0)));
  EXPECT_EQ(info.name, std::string(255 - (block.size() - block.find('\0')), 'N'));
}

}  // namespace
