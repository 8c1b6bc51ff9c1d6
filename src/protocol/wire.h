// What goes on the line: header types, end codes, both CRCs, the escape
// code, frame building and checking, the file-information block and the
// time encoding. Pure code, no I/O: the link layer only moves the bytes.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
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

// Results of the frame checkers below that the link layer turns into
// RX_ERROR with its own bookkeeping.
constexpr int kNeedMore = -4;   // the escape decoder wants the next byte
constexpr int kBadCheck = -5;   // the frame was read whole but its CRC is wrong
constexpr int kOverlong = -6;   // a data byte beyond the subpacket's maximum

constexpr uint8_t kCanByte = 0x18;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kLeadIn = '*';
constexpr uint8_t kHexFormat = 'Z';
constexpr uint8_t kBinaryFormat = 'Y';
constexpr int kMaxSubpacket = 4096;

// Fixed sequences outside frames.
constexpr uint8_t kStartBytes[2] = {'A', 'R'};
constexpr uint8_t kBell = 0x07;
constexpr uint8_t kBackspace = 0x08;
constexpr int kCancelRepeat = 12;  // cancel: 12 CAN, 12 BS, one NUL
constexpr uint8_t kAttentionBreak = 0xDD;
constexpr uint8_t kAttentionPause = 0xDE;
constexpr uint32_t kAttentionPauseMs = 2000;
constexpr int kMaxAttention = 4096;
constexpr uint8_t kGoodbye = 'O';
constexpr uint16_t kCrc16Good = 0;
constexpr uint32_t kCrc32Residue = 0xDEBB20E3;

// Room the Encode forms below need: every data and CRC byte escaped (a
// binary header is at most 21 bytes; the encoder may store one byte past).
constexpr int kMaxHexHeader = 20;
constexpr int kMaxBinaryHeader = 3 + 2 * 9 + 1;
constexpr int kMaxEncodedSubpacket = 2 * kMaxSubpacket + 2 + 2 * 4;  // 2 * length + 10 in general

extern const std::array<uint16_t, 256> T16;  // CRC-16 0x1021, T16[1] = 0x1021
extern const std::array<uint32_t, 256> T32;  // reflected 0xEDB88320, T32[1] = 0x77073096

inline uint16_t Crc16Update(uint8_t b, uint16_t crc) {
  return static_cast<uint16_t>(T16[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ b);
}
inline uint32_t Crc32Update(uint8_t b, uint32_t crc) {
  return T32[(crc ^ b) & 0xFF] ^ (crc >> 8);
}
// CRC-32 register run over a block (no final complement).
uint32_t Crc32Block(const uint8_t* data, int length, uint32_t crc);
// The table form Crc32Block falls back on; it folds with carry-less
// multiplication instead where the processor has it (Crc32FoldingUsed).
uint32_t Crc32BlockPortable(const uint8_t* data, int length, uint32_t crc);
bool Crc32FoldingUsed();

// ---- escape encoding
bool NeedsEscape(uint8_t b);
void AppendEscaped(std::vector<uint8_t>& out, uint8_t b);

// ---- frames as bytes. The Encode forms write into out (with the room
// given above) and return the length.
int EncodeHexHeader(uint8_t type, const uint8_t header[4], uint8_t* out);
int EncodeBinaryHeader(uint8_t type, const uint8_t header[4], uint8_t* out);
int EncodeSubpacket(const uint8_t* data, int length, uint8_t end_code, uint8_t* out);
std::vector<uint8_t> BuildHexHeader(uint8_t type, const uint8_t header[4]);
std::vector<uint8_t> BuildBinaryHeader(uint8_t type, const uint8_t header[4]);
std::vector<uint8_t> BuildSubpacket(const uint8_t* data, int length, uint8_t end_code);

// ---- escape decoder fed byte by byte. Feed returns kNeedMore while it waits
// for the rest of an escape; otherwise a result as ReadEscaped gives: a byte,
// GOT_CAN, GOT_CRCE..GOT_CRCW, RX_ERROR, or a negative input passed through.
class EscapeDecoder {
 public:
  int Feed(int c);  // c: a byte, or RX_TIMEOUT / RX_NOCARRIER
  void Reset() { cans_ = 0; }
 private:
  int cans_ = 0;
};

// A source of bytes or results: the link layer's readers, or a buffer in tests.
using ReadFn = std::function<int()>;

// One decoded value: raw bytes from read_raw through the decoder.
int ReadEscapedFrom(EscapeDecoder& decoder, const ReadFn& read_raw);

// One hex digit "0"-"9" or "a"-"f" (lower case only): 0..15, else -1.
int HexDigitValue(int c);
// Two hex digits read with read_char: 0..255, a negative read result, or
// RX_ERROR for a character that is not a hex digit.
int DecodeHexByte(const ReadFn& read_char);
// The body of a hex header after "*", CAN, "Z", up to and including the
// CRC (not the trailer). Returns the type, a negative read result, RX_ERROR
// for a bad digit, or kBadCheck. type and header are stored as they come.
int DecodeHexBody(const ReadFn& read_char, int& type, uint8_t header[4]);
// The body of a binary header after "*", CAN, "Y"; read_escaped gives
// decoded values. Returns the type, a non-byte value met in the header or
// CRC bytes, or kBadCheck.
int DecodeBinaryBody(const ReadFn& read_escaped, int& type, uint8_t header[4]);
// A data subpacket: stores up to maximum data bytes in buffer and their
// number in count. Returns GOT_CRCE..GOT_CRCW when the check is good,
// kBadCheck, kOverlong, or the other value ReadEscaped gave (GOT_CAN,
// RX_ERROR, RX_TIMEOUT, RX_NOCARRIER). at_end, when given, runs as soon as
// a value other than a data byte has been read, before it is handled.
// take_run, when given, is asked first each time for data bytes that are
// already there (see DecodePlainRun): it stores up to room of them and
// returns how many, 0 when it has none, and never waits.
using RunFn = std::function<int(uint8_t* out, int room)>;
int DecodeSubpacket(const ReadFn& read_escaped, uint8_t* buffer, int maximum, int& count,
                    const std::function<void()>& at_end = {}, const RunFn& take_run = {});
// Decodes the data bytes at the start of n raw bytes into out (room at
// most): plain bytes and the escapes of single data bytes. It stops before
// anything else (an end code, a run of CAN, an escape error, an escape cut
// off by the end of raw), which ReadEscaped then reads. Returns the data
// bytes stored; used is set to the raw bytes they took.
int DecodePlainRun(const uint8_t* raw, int n, uint8_t* out, int room, int& used);

// ---- header bytes from and to a 32-bit number, byte 0 least significant;
// header byte 3 is the flag byte.
uint32_t HeaderToNumber(const uint8_t header[4]);
void NumberToHeader(uint32_t value, uint8_t header[4]);
constexpr int kFlagByte = 3;
constexpr uint8_t kFileOptionResume = 3;   // FILE: resume a shorter existing file
constexpr uint8_t kReceiverCapability = 0x23;  // RINIT

// ---- the file-information block
constexpr int kMaxFileInformation = 255;
std::string BuildFileInformation(const std::string& name, int32_t size, uint32_t dos_time);
struct FileInformation {
  std::string name;       // upper case, without drive or directory
  int32_t size = 0;
  // The size was decimal digits (or absent) and fits a position; a block
  // whose size is anything else is malformed.
  bool size_valid = true;
  std::string octal_time;
};
FileInformation ParseFileInformation(const uint8_t* block, int delivered);

// ---- the time encoding (DOS packed: date in the high word)
std::string DosTimeToOctal(uint32_t dos_time);
uint32_t OctalToDosTime(const std::string& octal);
int32_t JulianDay(int32_t year, int32_t month, int32_t day);
void CalendarDate(int32_t jdn, int32_t& year, int32_t& month, int32_t& day);
uint32_t PackTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                  int32_t second);
