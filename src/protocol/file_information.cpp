// The file-information block after FILE and the octal time it carries.
#include <algorithm>
#include <string>

#include "protocol/wire.h"

namespace {

constexpr int32_t kJulian1970 = 2440588;
constexpr uint32_t kSecondsPerDay = 86400;

// Keeps what follows the first separator while one is left.
void StripThrough(std::string& name, char separator) {
  for (size_t at = name.find(separator); at != std::string::npos; at = name.find(separator))
    name.erase(0, at + 1);
}

}  // namespace

std::string BuildFileInformation(const std::string& name, int32_t size, uint32_t dos_time) {
  std::string rest;
  rest += '\0';
  rest += std::to_string(size);
  rest += ' ';
  rest += DosTimeToOctal(dos_time);
  // A long host name is cut so that the length and the time still fit.
  size_t room = rest.size() < kMaxFileInformation ? kMaxFileInformation - rest.size() : 0;
  std::string block = name.substr(0, room) + rest;
  block.resize(std::min<size_t>(block.size(), kMaxFileInformation));
  for (char& c : block)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return block;
}

FileInformation ParseFileInformation(const uint8_t* block, int delivered) {
  // Everything at or after the delivered length reads as NUL, so bytes left
  // in the buffer by an earlier subpacket never count.
  auto at = [&](int i) -> uint8_t { return i < delivered ? block[i] : 0; };
  FileInformation info;
  int i = 0;
  while (i < kMaxFileInformation && at(i) != 0) {
    char c = static_cast<char>(at(i));
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    info.name += c;
    ++i;
  }
  ++i;
  StripThrough(info.name, ':');
  StripThrough(info.name, '\\');
  StripThrough(info.name, '/');

  // Digits only, and no more than a position holds: folding other bytes in
  // made "-5" a size of -25, and 2^32 + 5000 one of 5000.
  int64_t size = 0;
  for (; at(i) != 0 && at(i) != ' '; ++i) {
    const uint8_t c = at(i);
    if (c < '0' || c > '9' || size > 0x7FFFFFFF) {
      info.size_valid = false;
      continue;
    }
    size = size * 10 + (c - '0');
  }
  if (size > 0x7FFFFFFF) info.size_valid = false;
  info.size = info.size_valid ? static_cast<int32_t>(size) : 0;
  ++i;

  for (; at(i) >= '0' && at(i) <= '7'; ++i) info.octal_time += static_cast<char>(at(i));
  return info;
}

int32_t JulianDay(int32_t year, int32_t month, int32_t day) {
  if (month <= 2) {
    year -= 1;
    month += 12;
  }
  month -= 3;
  int32_t c = year / 100;
  int32_t ya = year % 100;
  return (146097 * c) / 4 + (1461 * ya) / 4 + (153 * month + 2) / 5 + day + 1721119;
}

void CalendarDate(int32_t jdn, int32_t& year, int32_t& month, int32_t& day) {
  int32_t j = 4 * (jdn - 1721119) - 1;
  int32_t y = j / 146097;
  int32_t d = 4 * ((j % 146097) / 4) + 3;
  int32_t ya = d / 1461;
  int32_t t = 5 * (((d % 1461) + 4) / 4) - 3;
  int32_t m = t / 153;
  if (m >= 10) {
    ya += 1;
    m -= 12;
  }
  m += 3;
  day = ((t % 153) + 5) / 5;
  year = 100 * y + ya;
  month = m;
}

uint32_t PackTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                  int32_t second) {
  // DOS dates run from 1980 to 2107: a time outside keeps to the nearer end
  // rather than wrap its year into another century.
  if (year < 1980) return PackTime(1980, 1, 1, 0, 0, 0);
  if (year > 2107) return PackTime(2107, 12, 31, 23, 59, 58);
  uint32_t date = (static_cast<uint32_t>(year - 1980) & 0x7F) << 9 |
                  (static_cast<uint32_t>(month) & 0x0F) << 5 | (static_cast<uint32_t>(day) & 0x1F);
  uint32_t time = (static_cast<uint32_t>(hour) & 0x1F) << 11 |
                  (static_cast<uint32_t>(minute) & 0x3F) << 5 |
                  (static_cast<uint32_t>(second / 2) & 0x1F);
  return date << 16 | time;
}

std::string DosTimeToOctal(uint32_t dos_time) {
  uint32_t date = dos_time >> 16;
  uint32_t time = dos_time & 0xFFFF;
  int32_t year = 1980 + static_cast<int32_t>(date >> 9);
  int32_t month = static_cast<int32_t>((date >> 5) & 0x0F);
  int32_t day = static_cast<int32_t>(date & 0x1F);
  uint32_t hour = time >> 11;
  uint32_t minute = (time >> 5) & 0x3F;
  uint32_t second = (time & 0x1F) * 2;

  int32_t jdn = JulianDay(year, month, day);
  // 32 bits, unsigned: the count wraps after 2106-02-07 06:28:15.
  uint32_t s = static_cast<uint32_t>(jdn - kJulian1970) * kSecondsPerDay + hour * 3600 +
               minute * 60 + second;
  std::string text;
  while (s != 0 && text.size() < 255) {
    text.insert(text.begin(), static_cast<char>('0' + (s & 7)));
    s >>= 3;
  }
  return "0" + text;
}

uint32_t OctalToDosTime(const std::string& octal) {
  uint32_t v = 0;
  for (char c : octal) v = v * 8 + (static_cast<uint32_t>(static_cast<uint8_t>(c)) - 0x30);
  int32_t year, month, day;
  CalendarDate(static_cast<int32_t>(v / kSecondsPerDay) + kJulian1970, year, month, day);
  uint32_t r = v % kSecondsPerDay;
  int32_t hour = static_cast<int32_t>(r / 3600);
  r %= 3600;
  return PackTime(year, month, day, hour, static_cast<int32_t>(r / 60),
                  static_cast<int32_t>(r % 60));
}
