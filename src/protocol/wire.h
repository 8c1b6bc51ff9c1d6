// What goes on the line: header types, end codes, both CRCs, the escape
// code, frame building, the file-information block and the time encoding.
// Pure code, no I/O.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Header types.
enum : uint8_t {
  RQINIT = 0, RINIT = 1, SINIT = 2, ACK = 3, FILE_ = 4, SKIP = 5, NAK = 6, ABORT = 7,
  FIN = 8, RPOS = 9, DATA = 10, EOF_ = 11, FERR = 12, CRC = 13, COMPL = 15, CAN_ = 16,
  FREECNT = 17, COMMAND = 18,
};
// FILE, EOF and CAN clash with the C library's names; these are the same codes.
constexpr uint8_t kFile = FILE_;
constexpr uint8_t kEof = EOF_;
constexpr uint8_t kCan = CAN_;

// Subpacket end codes.
constexpr uint8_t CRCE = 'h';
constexpr uint8_t CRCG = 'i';
constexpr uint8_t CRCQ = 'j';
constexpr uint8_t CRCW = 'k';

// Results of the reading operations.
constexpr int RX_ERROR = -1;
constexpr int RX_TIMEOUT = -2;
constexpr int RX_NOCARRIER = -3;
constexpr int GOT_CAN = 272;
constexpr int GOT_CRCE = 0x100 + CRCE;  // 360
constexpr int GOT_CRCG = 0x100 + CRCG;
constexpr int GOT_CRCQ = 0x100 + CRCQ;
constexpr int GOT_CRCW = 0x100 + CRCW;  // 363

constexpr uint8_t kCanByte = 0x18;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr int kMaxSubpacket = 4096;
constexpr uint32_t kCrc32Residue = 0xDEBB20E3;

uint16_t Crc16Update(uint8_t b, uint16_t crc);
uint32_t Crc32Update(uint8_t b, uint32_t crc);
extern const uint16_t T16[256];
extern const uint32_t T32[256];

bool NeedsEscape(uint8_t b);
void AppendEscaped(std::vector<uint8_t>& out, uint8_t b);

// Whole frames as bytes (the link layer sends them byte by byte).
std::vector<uint8_t> BuildHexHeader(uint8_t type, const uint8_t header[4]);
std::vector<uint8_t> BuildBinaryHeader(uint8_t type, const uint8_t header[4]);
std::vector<uint8_t> BuildSubpacket(const uint8_t* data, int length, uint8_t end_code);

// Escape decoder fed byte by byte. Feed returns -4 (kNeedMore) while it
// waits for the rest of an escape; otherwise a result as ReadEscaped gives.
constexpr int kNeedMore = -4;
class EscapeDecoder {
 public:
  int Feed(int c);  // c: a byte, or RX_TIMEOUT / RX_NOCARRIER
  void Reset() { cans_ = 0; }
 private:
  int cans_ = 0;
};

// Header bytes from and to a 32-bit number, byte 0 least significant.
uint32_t HeaderToNumber(const uint8_t header[4]);
void NumberToHeader(uint32_t value, uint8_t header[4]);

// The file-information block.
std::string BuildFileInformation(const std::string& name, int32_t size, uint32_t dos_time);
struct FileInformation {
  std::string name;       // upper case, without drive or directory
  int32_t size = 0;
  std::string octal_time;
};
FileInformation ParseFileInformation(const uint8_t* block, int delivered);

// The time encoding.
std::string DosTimeToOctal(uint32_t dos_time);
uint32_t OctalToDosTime(const std::string& octal);
int32_t JulianDay(int32_t year, int32_t month, int32_t day);
void CalendarDate(int32_t jdn, int32_t& year, int32_t& month, int32_t& day);
