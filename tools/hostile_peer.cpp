// hostile_peer: the far end of a line played by script, for end-to-end tests
// of a real tarvex. It speaks the wire format with the system's own frame
// builders, offers files with any file-information block it is given,
// sends commands, garbage and headers of every type, or plays a receiver
// that takes files (and may fall silent), and records every byte it got.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/wire.h"

namespace {

const char kUsage[] =
    "usage: hostile_peer [--fd N] [--record FILE] [--timeout S] [--read-rate R]\n"
    "                    SCENARIO [ARG]...\n"
    "Plays the far end of a tarvex line on descriptor N (default: stdin and\n"
    "stdout) and records every byte it receives in FILE.\n"
    "\n"
    "Towards a receiving tarvex:\n"
    "  offer NAME SIZE TIME CONTENT...  offer files, one for each four words:\n"
    "                        the block is NAME, NUL, SIZE, a blank and TIME,\n"
    "                        all as given; CONTENT follows; FIN at the end\n"
    "  slow-offer NAME BYTES RATE  offer NAME of BYTES bytes and send them at\n"
    "                        RATE bytes a second\n"
    "  stream NAME SIZE BYTES  offer NAME announced as SIZE, then send BYTES\n"
    "                        bytes from where the receiver asks, as fast as the\n"
    "                        line takes them (one repeated 4096-byte block)\n"
    "  command TEXT          a COMMAND subpacket holding TEXT; FIN after COMPL\n"
    "  garbage KIND          bytes for ever: random, leadins (\"*\"), xon,\n"
    "                        hexstarts (\"**\", CAN, \"Z\", a bad digit)\n"
    "  types-ready           a header of every type from 19 to 255, hex and\n"
    "                        binary, in the ready phase\n"
    "  types-data            after the offer is answered, a hex header of every\n"
    "                        type value 0 to 255\n"
    "  long-subpacket        FILE with a subpacket of 4097 data bytes, then a\n"
    "                        good offer whose data comes as 4097-byte subpackets\n"
    "  attention COUNT       SINIT whose attention string holds COUNT pauses of\n"
    "                        2 s, then data at a wrong position; hangs up once\n"
    "                        that is answered\n"
    "  silent                send nothing, take in everything (either way)\n"
    "Towards a sending tarvex:\n"
    "  sink [BYTES]          take the files; after BYTES data bytes (if given\n"
    "                        and not -1) fall silent and stop reading, the\n"
    "                        line kept up\n"
    "  every-type [FIRST LAST]  take the file, and answer its EOF with a header\n"
    "                        of every type (FIRST to LAST, default 0 to 255)\n"
    "                        the sender does not act on, then RINIT\n"
    "  nak-forever           answer every offer with NAK\n"
    "\n"
    "At the end one line goes to stderr:\n"
    "  peer: <counts of headers received> cancel=yes|no hangup=yes|no\n"
    "--read-rate R takes in at most R bytes a second. --end-at PHASE ends the\n"
    "line at start (the first RINIT sent or seen), data (mid-file), eof (EOF\n"
    "sent or seen, not yet confirmed) or fin (FIN sent or seen, not answered);\n"
    "--end-how close (default), reset (a TCP reset) or kill (the peer dies).\n"
    "Exit status 0, 2 for a usage error.\n";

constexpr uint8_t kCan = 0x18;

int g_fd_in = 0, g_fd_out = 1;
std::string g_record_path;
std::vector<uint8_t> g_record;
std::vector<uint8_t> g_pending;  // received, not yet parsed
bool g_hangup = false;
bool g_cancel = false;
double g_timeout = 60;
std::string g_end_at;          // the phase at which the peer ends the line
std::string g_end_how = "close";
double g_read_rate = 0;  // bytes a second the peer takes in; 0: as they come
size_t g_read_total = 0;
std::chrono::steady_clock::time_point g_start;
int g_counts[256] = {};

double Elapsed() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}
bool OutOfTime() { return Elapsed() > g_timeout; }

[[noreturn]] void Usage(const std::string& why) {
  fprintf(stderr, "hostile_peer: %s\n%s", why.c_str(), kUsage);
  exit(2);
}

void Note(const uint8_t* p, size_t n) {
  g_record.insert(g_record.end(), p, p + n);
  // Five CAN in a row anywhere: the program cancelled.
  static int run = 0;
  for (size_t i = 0; i < n; ++i) {
    run = p[i] == kCan ? run + 1 : 0;
    if (run >= 5) g_cancel = true;
  }
}

// Takes what has arrived within wait_ms; false once the line is gone.
bool Pull(int wait_ms) {
  if (g_hangup) return false;
  size_t most = 65536;
  if (g_read_rate > 0) {
    double budget = g_read_rate * Elapsed() - static_cast<double>(g_read_total);
    if (budget < 1) {
      usleep(static_cast<useconds_t>(wait_ms > 10 ? 10000 : wait_ms * 1000));
      return true;
    }
    most = std::min<size_t>(most, static_cast<size_t>(budget));
  }
  pollfd p{g_fd_in, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  uint8_t buffer[65536];
  ssize_t n = read(g_fd_in, buffer, most);
  if (n > 0) {
    g_read_total += static_cast<size_t>(n);
    Note(buffer, static_cast<size_t>(n));
    g_pending.insert(g_pending.end(), buffer, buffer + n);
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  g_hangup = true;
  return false;
}

// Writes everything, taking in what arrives meanwhile; false once the line is gone.
bool Put(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (g_hangup || OutOfTime()) return false;
    pollfd fds[2] = {{g_fd_out, POLLOUT, 0}, {g_fd_in, POLLIN, 0}};
    poll(fds, 2, 100);
    if (fds[1].revents) Pull(0);
    if (g_hangup) return false;
    if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
    ssize_t put = send(g_fd_out, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno == ENOTSOCK) put = write(g_fd_out, p, n);
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (put <= 0) {
      g_hangup = true;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}
bool Put(const std::vector<uint8_t>& v) { return Put(v.data(), v.size()); }
bool Put(const std::string& s) { return Put(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::vector<uint8_t> Header4(uint32_t number) {
  std::vector<uint8_t> h(4);
  NumberToHeader(number, h.data());
  return h;
}
bool Hex(uint8_t type, uint32_t number = 0) { return Put(BuildHexHeader(type, Header4(number).data())); }
bool HexBytes(uint8_t type, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  uint8_t h[4] = {b0, b1, b2, b3};
  return Put(BuildHexHeader(type, h));
}
bool Binary(uint8_t type, uint32_t number = 0) { return Put(BuildBinaryHeader(type, Header4(number).data())); }
bool BinaryBytes(uint8_t type, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  uint8_t h[4] = {b0, b1, b2, b3};
  return Put(BuildBinaryHeader(type, h));
}
bool Subpacket(const std::string& data, uint8_t end) {
  return Put(BuildSubpacket(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()), end));
}

void Finish();

// Ends the line here when this is the phase asked for: closed, reset (a TCP
// reset: no lingering), or the peer killed outright.
void EndHere(const char* phase) {
  if (g_end_at != phase) return;
  if (g_end_how == "kill") raise(SIGKILL);
  if (g_end_how == "reset") {
    linger now{1, 0};
    setsockopt(g_fd_out, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  close(g_fd_in);
  if (g_fd_out != g_fd_in) close(g_fd_out);
  g_hangup = true;
  Finish();
  exit(0);
}

// ---- reading the program's frames

// The next byte within wait_ms: a byte, RX_TIMEOUT or RX_NOCARRIER.
int NextByte(int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (g_pending.empty()) {
    if (g_hangup) return RX_NOCARRIER;
    if (std::chrono::steady_clock::now() >= until) return RX_TIMEOUT;
    Pull(10);
  }
  int b = g_pending.front();
  g_pending.erase(g_pending.begin());
  return b;
}

struct Header {
  int type = -1;  // or RX_TIMEOUT, RX_NOCARRIER, RX_ERROR, kCan for a cancel
  uint32_t number = 0;
  bool binary = false;
};

// Hunts for the next header within wait_ms.
Header NextHeader(int wait_ms) {
  Header h;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return static_cast<int>(ms > 0 ? ms : 0);
  };
  int cans = 0;
  for (;;) {
    int c = NextByte(left());
    if (c < 0) {
      h.type = c;
      return h;
    }
    if (c == kCan) {
      if (++cans >= 5) {
        h.type = CAN_;
        return h;
      }
      continue;
    }
    cans = 0;
    if (c != '*') continue;
    do c = NextByte(200); while (c == '*');
    if (c != kCan) continue;
    c = NextByte(200);
    uint8_t bytes[4] = {};
    int type = -1;
    ReadFn raw = [] { return NextByte(500); };
    int r;
    if (c == 'Z') {
      r = DecodeHexBody(raw, type, bytes);
      NextByte(50);  // CR
      if (!g_pending.empty() && g_pending.front() == kXon) NextByte(0);
    } else if (c == 'Y') {
      EscapeDecoder decoder;
      ReadFn escaped = [&] { return ReadEscapedFrom(decoder, raw); };
      r = DecodeBinaryBody(escaped, type, bytes);
      h.binary = true;
    } else {
      continue;
    }
    if (r < 0) {
      h.type = r == RX_NOCARRIER ? RX_NOCARRIER : RX_ERROR;
      return h;
    }
    h.type = type;
    h.number = HeaderToNumber(bytes);
    if (type >= 0 && type < 256) g_counts[type]++;
    return h;
  }
}

// A data subpacket from the program: its data, and the end code or a failure.
int NextSubpacket(std::string& data) {
  uint8_t buffer[kMaxSubpacket];
  int count = 0;
  EscapeDecoder decoder;
  ReadFn raw = [] { return NextByte(5000); };
  ReadFn escaped = [&] { return ReadEscapedFrom(decoder, raw); };
  int r = DecodeSubpacket(escaped, buffer, kMaxSubpacket, count);
  data.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(count));
  return r;
}

// Waits for one of the wanted types, dropping others, within wait_ms.
Header Await(std::initializer_list<int> wanted, int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    Header h = NextHeader(static_cast<int>(ms > 0 ? ms : 0));
    if (h.type == RX_TIMEOUT || h.type == RX_NOCARRIER || h.type == CAN_) return h;
    for (int w : wanted) {
      if (h.type == w) return h;
    }
  }
}

// ---- playing a sender

// Reads on for up to `seconds`, until the program hangs up.
void ReadOn(double seconds) {
  const double until = Elapsed() + seconds;
  while (!g_hangup && !OutOfTime() && Elapsed() < until) Pull(100);
}

bool Start() {
  if (!Put("AR") || !Hex(RQINIT)) return false;
  if (Await({RINIT}, 20000).type != RINIT) return false;
  EndHere("start");
  return true;
}

std::string Block(const std::string& name, const std::string& size, const std::string& time) {
  std::string block = name;
  block += '\0';
  block += size + " " + time;
  return block;
}

bool Offer(const std::string& block) {
  return BinaryBytes(FILE_, 0, 0, 0, kFileOptionResume) && Subpacket(block, CRCW);
}

// DATA from position, subpackets of up to `chunk` bytes, paced at rate bytes a
// second (0: at once), then EOF.
bool Stream(const std::string& content, uint32_t position, size_t chunk, double rate) {
  if (!Binary(DATA, position)) return false;
  size_t at = position;
  do {
    size_t n = std::min(chunk, content.size() - at);
    uint8_t end = at + n >= content.size() ? CRCE : CRCG;
    if (!Subpacket(content.substr(at, n), end)) return false;
    if (at < content.size() / 2 && at + n >= content.size() / 2) EndHere("data");
    at += n;
    if (rate > 0) {
      auto pause = std::chrono::steady_clock::now() + std::chrono::duration<double>(n / rate);
      while (std::chrono::steady_clock::now() < pause) {
        if (!Pull(5)) return false;
        // An RPOS or a cancel from the program ends the stream here.
        if (g_cancel) return false;
      }
    }
  } while (at < content.size());
  if (!Binary(EOF_, static_cast<uint32_t>(content.size()))) return false;
  EndHere("eof");
  return true;
}

// One file from the offer to the answer to EOF; true when it was confirmed
// or skipped.
bool SendOneFile(const std::string& block, const std::string& content, size_t chunk = 1024,
                 double rate = 0) {
  for (int offers = 0; offers < 4; ++offers) {
    if (!Offer(block)) return false;
    Header h = Await({RPOS, SKIP, NAK}, 15000);
    if (h.type == SKIP) return true;
    if (h.type == NAK) continue;
    if (h.type != RPOS) return false;
    for (int streams = 0; streams < 20; ++streams) {
      if (!Stream(content, h.number, chunk, rate)) return false;
      Header answer = Await({RINIT, SKIP, RPOS}, 15000);
      if (answer.type == RINIT || answer.type == SKIP) return true;
      if (answer.type != RPOS) return false;
      h = answer;
    }
    return false;
  }
  return false;
}

void EndBatch(uint32_t position) {
  for (int tries = 0; tries < 3; ++tries) {
    if (!Binary(FIN, position)) return;
    EndHere("fin");
    Header h = Await({FIN}, 5000);
    if (h.type == FIN || h.type == RX_NOCARRIER || h.type == CAN_) return;
  }
}

int ScenarioOffer(const std::vector<std::string>& a) {
  if (a.size() < 4 || a.size() % 4 != 0) Usage("offer wants NAME SIZE TIME CONTENT, once or more");
  uint32_t position = 0;
  for (size_t i = 0; i < a.size(); i += 4) {
    if (!Start()) return 0;
    if (!SendOneFile(Block(a[i], a[i + 1], a[i + 2]), a[i + 3])) return 0;
    position = static_cast<uint32_t>(a[i + 3].size());
  }
  EndBatch(position);
  return 0;
}

int ScenarioSlowOffer(const std::vector<std::string>& a) {
  if (a.size() < 3) Usage("slow-offer wants NAME BYTES RATE");
  std::string content(static_cast<size_t>(atol(a[1].c_str())), 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  if (!Start()) return 0;
  if (SendOneFile(Block(a[0], a[1], "0"), content, 256, atof(a[2].c_str()))) EndBatch(static_cast<uint32_t>(content.size()));
  return 0;
}

// Data without end, cheaply: one subpacket built once and sent again and
// again, so a stream of gigabytes costs the peer next to nothing.
int ScenarioStream(const std::vector<std::string>& a) {
  if (a.size() < 3) Usage("stream wants NAME SIZE BYTES");
  const uint64_t bytes = strtoull(a[2].c_str(), nullptr, 10);
  std::string block(kMaxSubpacket, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  const std::vector<uint8_t> full =
      BuildSubpacket(reinterpret_cast<const uint8_t*>(block.data()), kMaxSubpacket, CRCG);
  if (!Start() || !Offer(Block(a[0], a[1], "0"))) return 0;
  Header h = Await({RPOS, SKIP}, 15000);
  if (h.type != RPOS) return 0;
  if (!Binary(DATA, h.number)) return 0;
  uint64_t sent = 0;
  while (sent + kMaxSubpacket < bytes) {
    if (!Put(full) || g_cancel) return 0;
    sent += kMaxSubpacket;
  }
  const size_t rest = static_cast<size_t>(bytes - sent);
  if (!Subpacket(block.substr(0, rest), CRCE)) return 0;
  if (!Binary(EOF_, static_cast<uint32_t>(h.number + bytes))) return 0;
  Header answer = Await({RINIT, SKIP}, 15000);
  if (answer.type == RINIT || answer.type == SKIP) EndBatch(static_cast<uint32_t>(h.number + bytes));
  return 0;
}

int ScenarioCommand(const std::vector<std::string>& a) {
  if (a.empty()) Usage("command wants TEXT");
  if (!Start()) return 0;
  if (!Binary(COMMAND) || !Subpacket(a[0], CRCW)) return 0;
  Header h = Await({COMPL}, 15000);
  if (h.type == COMPL) EndBatch(0);
  return 0;
}

int ScenarioGarbage(const std::vector<std::string>& a) {
  if (a.empty()) Usage("garbage wants KIND");
  const std::string& kind = a[0];
  std::mt19937 rng(7);
  std::string chunk(4096, '\0');
  Start();
  while (!g_hangup && !OutOfTime()) {
    if (kind == "random") {
      for (char& c : chunk) c = static_cast<char>(rng() & 0xFF);
    } else if (kind == "leadins") {
      chunk.assign(4096, '*');
    } else if (kind == "xon") {
      chunk.assign(4096, static_cast<char>(kXon));
    } else if (kind == "hexstarts") {
      chunk.clear();
      while (chunk.size() < 4096) chunk += "**\x18ZG";
    } else {
      Usage("no such garbage: " + kind);
    }
    if (!Put(chunk)) break;
  }
  return 0;
}

int ScenarioTypesReady() {
  if (!Start()) return 0;
  for (int t = 19; t < 256 && !g_hangup; ++t) {
    Hex(static_cast<uint8_t>(t), 0x01020304);
    Binary(static_cast<uint8_t>(t), 0x01020304);
  }
  while (!g_hangup && !OutOfTime()) Pull(100);
  return 0;
}

int ScenarioTypesData() {
  if (!Start()) return 0;
  if (!Offer(Block("types.bin", "100", "0"))) return 0;
  if (Await({RPOS}, 15000).type != RPOS) return 0;
  for (int t = 0; t < 256 && !g_hangup; ++t) Hex(static_cast<uint8_t>(t), 0);
  while (!g_hangup && !OutOfTime()) Pull(100);
  return 0;
}

int ScenarioLongSubpacket() {
  if (!Start()) return 0;
  std::string block = Block("long.bin", "9000", "0");
  // The offer's subpacket one byte too long, the block padded with NUL.
  std::string overlong = block + std::string(kMaxSubpacket + 1 - block.size(), '\0');
  if (!BinaryBytes(FILE_, 0, 0, 0, kFileOptionResume) || !Subpacket(overlong, CRCW)) return 0;
  Await({NAK}, 15000);
  std::string content(9000, 'L');
  if (!Offer(block)) return 0;
  Header h = Await({RPOS}, 15000);
  if (h.type != RPOS) return 0;
  for (int tries = 0; tries < 12 && !g_hangup && !g_cancel; ++tries) {
    if (!Binary(DATA, h.number) || !Subpacket(content.substr(0, kMaxSubpacket + 1), CRCG)) break;
    Header again = Await({RPOS}, 15000);
    if (again.type != RPOS) break;
  }
  while (!g_hangup && !OutOfTime()) Pull(100);
  return 0;
}

int ScenarioAttention(const std::vector<std::string>& a) {
  int pauses = a.empty() ? 4096 : atoi(a[0].c_str());
  if (!Start()) return 0;
  std::string text(static_cast<size_t>(std::min(pauses, kMaxSubpacket)), static_cast<char>(kAttentionPause));
  if (!Binary(SINIT) || !Subpacket(text, CRCW)) return 0;
  if (Await({ACK}, 15000).type != ACK) return 0;
  if (!Offer(Block("attn.bin", "5000", "0"))) return 0;
  if (Await({RPOS}, 15000).type != RPOS) return 0;
  // Data at a position the receiver does not hold: it answers with its
  // attention string.
  Binary(DATA, 1000);
  Subpacket("zzzz", CRCE);
  Await({RPOS}, 30000);
  return 0;  // and hang up
}

// ---- playing a receiver

constexpr uint8_t kRinit[4] = {0, 0, 0, kReceiverCapability};

bool Rinit() { return HexBytes(RINIT, kRinit[0], kRinit[1], kRinit[2], kRinit[3]); }

// Takes one offered file's data; false when the line or the program ended.
// After `silent_after` data bytes (-1: never) it stops answering and reading.
bool TakeData(uint32_t start, long silent_after, long& taken) {
  Header h = Await({DATA}, 15000);
  if (h.type != DATA) return false;
  uint32_t position = h.number == start ? start : h.number;
  for (;;) {
    std::string data;
    int r = NextSubpacket(data);
    if (r < 0 || r == GOT_CAN) return false;
    if (taken < 8192 && taken + static_cast<long>(data.size()) >= 8192) EndHere("data");
    position += static_cast<uint32_t>(data.size());
    taken += static_cast<long>(data.size());
    if (silent_after >= 0 && taken >= silent_after) {
      while (!OutOfTime()) sleep(1);  // the line stays up, nothing is read
      return false;
    }
    if (r == GOT_CRCW || r == GOT_CRCQ) Hex(ACK, position);
    if (r == GOT_CRCE || r == GOT_CRCW) return true;
  }
}

int ScenarioSink(const std::vector<std::string>& a, bool every_type) {
  long silent_after = !every_type && !a.empty() ? atol(a[0].c_str()) : -1;
  int first_type = every_type && a.size() >= 2 ? atoi(a[0].c_str()) : 0;
  int last_type = every_type && a.size() >= 2 ? atoi(a[1].c_str()) : 255;
  long taken = 0;
  Rinit();
  EndHere("start");
  for (;;) {
    Header h = NextHeader(20000);
    if (h.type == RQINIT) {
      Rinit();
    } else if (h.type == FILE_) {
      std::string block;
      if (NextSubpacket(block) != GOT_CRCW) {
        Hex(NAK);
        continue;
      }
      Hex(RPOS, 0);
      if (!TakeData(0, silent_after, taken)) break;
      Header eof = Await({EOF_}, 15000);
      if (eof.type != EOF_) break;
      EndHere("eof");
      if (every_type) {
        // Headers the sender only answers with NAK, then the confirmation.
        for (int t = first_type; t <= last_type; ++t) {
          if (t == RPOS || t == SKIP || t == RINIT || t == ACK || t == CAN_ || t == ABORT || t == FIN) continue;
          Hex(static_cast<uint8_t>(t), 0);
          if (Await({NAK}, 5000).type != NAK) break;
        }
      }
      Rinit();
    } else if (h.type == FIN) {
      EndHere("fin");
      Hex(FIN, h.number);
      break;
    } else if (h.type == RX_NOCARRIER || h.type == RX_TIMEOUT || h.type == CAN_) {
      break;
    }
  }
  // What the sender still sends (its break, a cancel) goes into the record.
  ReadOn(1);
  return 0;
}

int ScenarioNakForever() {
  Rinit();
  while (!g_hangup && !OutOfTime()) {
    Header h = NextHeader(20000);
    if (h.type == RQINIT) Rinit();
    if (h.type == FILE_) {
      std::string block;
      NextSubpacket(block);
      Hex(NAK);
    }
    if (h.type == RX_NOCARRIER || h.type == RX_TIMEOUT || h.type == CAN_) break;
  }
  return 0;
}

void Finish() {
  // Headers that came while the scenario was not reading them count too.
  bool hung_up = g_hangup;
  g_hangup = true;  // nothing more is read
  while (!g_pending.empty()) NextHeader(0);
  g_hangup = hung_up;
  if (!g_record_path.empty()) {
    FILE* f = fopen(g_record_path.c_str(), "wb");
    if (f) {
      fwrite(g_record.data(), 1, g_record.size(), f);
      fclose(f);
    }
  }
  std::string line = "peer:";
  const char* names[] = {"rqinit", "rinit", "sinit", "ack", "file", "skip", "nak", "abort", "fin",
                         "rpos", "data", "eof", "ferr", "crc", "t14", "compl", "can", "freecnt",
                         "command"};
  for (int t = 0; t < 19; ++t) {
    if (g_counts[t]) line.append(" ").append(names[t]).append("=").append(std::to_string(g_counts[t]));
  }
  line += std::string(" cancel=") + (g_cancel ? "yes" : "no") + " hangup=" + (g_hangup ? "yes" : "no");
  fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  g_start = std::chrono::steady_clock::now();
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg.rfind("--", 0) != 0) break;
    if (i + 1 >= argc) Usage(arg + " wants a value");
    std::string value = argv[++i];
    if (arg == "--fd") {
      g_fd_in = g_fd_out = atoi(value.c_str());
    } else if (arg == "--record") {
      g_record_path = value;
    } else if (arg == "--timeout") {
      g_timeout = atof(value.c_str());
    } else if (arg == "--end-at") {
      g_end_at = value;
    } else if (arg == "--end-how") {
      g_end_how = value;
    } else if (arg == "--read-rate") {
      g_read_rate = atof(value.c_str());
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (i >= argc) Usage("no scenario");
  std::string scenario = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  fcntl(g_fd_in, F_SETFL, fcntl(g_fd_in, F_GETFL) | O_NONBLOCK);
  int rc = 0;
  if (scenario == "offer") rc = ScenarioOffer(args);
  else if (scenario == "slow-offer") rc = ScenarioSlowOffer(args);
  else if (scenario == "stream") rc = ScenarioStream(args);
  else if (scenario == "command") rc = ScenarioCommand(args);
  else if (scenario == "garbage") rc = ScenarioGarbage(args);
  else if (scenario == "types-ready") rc = ScenarioTypesReady();
  else if (scenario == "types-data") rc = ScenarioTypesData();
  else if (scenario == "long-subpacket") rc = ScenarioLongSubpacket();
  else if (scenario == "attention") rc = ScenarioAttention(args);
  else if (scenario == "sink") rc = ScenarioSink(args, false);
  else if (scenario == "every-type") rc = ScenarioSink(args, true);
  else if (scenario == "nak-forever") rc = ScenarioNakForever();
  else if (scenario == "silent") ReadOn(g_timeout);
  else Usage("no such scenario: " + scenario);
  // A cancel is told by its first CANs: the rest of it, and whatever else
  // the program sends before it hangs up, goes into the record too.
  if (g_cancel) ReadOn(3);
  Finish();
  return rc;
}
