// A batch through a telnet link: one tarvex speaks telnet, the other plain
// bytes, and between them a scripted telnet peer (RFC 854 and 856) relays
// the data. It negotiates as a fresh server would, or acts as a link a BBS
// negotiated before the program started; it slips commands into the data,
// and checks on the wire that every IAC of the data is doubled and that the
// binary stream is never translated. Then two programs both on telnet
// lines, with a relay that slips commands in towards each of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/line_socket.h"
#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/pty_pair.h"
#include "support/wired_run.h"

namespace {

using e2e::Program;
using e2e::Result;

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
                  NOP = 241, AYT = 246;
constexpr uint8_t BINARY = 0, ECHO_OPTION = 1, SGA = 3, TTYPE = 24;
constexpr int kCommandEvery = 50;  // data bytes between two slipped-in commands

// The telnet side's stream as a receiver per RFC 854 reads it.
struct TelnetReader {
  enum class In { Data, Iac, Verb, Sub, SubIac, Cr } state = In::Data;
  uint8_t verb = 0;
  bool binary = false;        // the other side sends binary (it said WILL, we DO)
  std::string data;           // decoded
  std::string commands;       // every IAC verb option seen, as three bytes
  int doubled_iacs = 0;
  int strays = 0;             // IAC followed by a byte that is no command

  void Feed(const std::string& bytes) {
    for (char ch : bytes) {
      const uint8_t b = static_cast<uint8_t>(ch);
      switch (state) {
        case In::Data:
          if (b == IAC) {
            state = In::Iac;
          } else {
            data += static_cast<char>(b);
            if (b == 13 && !binary) state = In::Cr;
          }
          break;
        case In::Cr:
          state = In::Data;
          if (b != 0) Feed(std::string(1, static_cast<char>(b)));
          break;
        case In::Iac:
          state = In::Data;
          if (b == IAC) {
            data += static_cast<char>(IAC);
            ++doubled_iacs;
          } else if (b >= WILL && b <= DONT) {
            verb = b;
            state = In::Verb;
          } else if (b == SB) {
            state = In::Sub;
          } else if (b < SE) {
            ++strays;  // a data byte after an undoubled IAC
          }
          break;
        case In::Verb:
          commands += {static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(b)};
          if (b == BINARY && verb == WILL) binary = true;
          if (b == BINARY && verb == WONT) binary = false;
          state = In::Data;
          break;
        case In::Sub:
          if (b == IAC) state = In::SubIac;
          break;
        case In::SubIac:
          state = b == SE ? In::Data : In::Sub;
          break;
      }
    }
  }
};

std::string Command(uint8_t verb, uint8_t option) {
  return {static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

// Joins a telnet-speaking program (t) with a plain one (p).
class TelnetPeer {
 public:
  // fresh: negotiate as a server that has just taken the call, and hold the
  // data until the program agreed to send binary. Otherwise the link was
  // negotiated before (binary both ways): offers are not answered again.
  TelnetPeer(int t, int p, bool fresh) : fd_{t, p}, fresh_(fresh) {
    for (int fd : fd_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (fresh_) {
      to_t_ = Command(DO, BINARY) + Command(WILL, BINARY) + Command(WILL, SGA) +
              Command(WILL, ECHO_OPTION) + Command(DO, TTYPE);
      we_send_binary_ = false;
    } else {
      reader_.binary = true;
      we_send_binary_ = true;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TelnetPeer() {
    stop_ = true;
    thread_.join();
  }
  void Wait() {
    for (int i = 0; i < 2000 && !ended_; ++i) usleep(5000);
    stop_ = true;
  }
  TelnetReader Reader() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reader_;
  }
  std::string FromPlain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_p_;
  }
  bool SentBinary() const { return we_send_binary_; }

 private:
  // The plain side's bytes as the telnet side must get them, with a command
  // slipped in now and then.
  void Encode(const std::string& bytes) {
    for (char ch : bytes) {
      const uint8_t b = static_cast<uint8_t>(ch);
      to_t_ += ch;
      if (b == IAC) to_t_ += ch;
      if (b == 13 && !we_send_binary_) to_t_ += '\0';
      if (++since_command_ == kCommandEvery) {
        since_command_ = 0;
        switch (slipped_++ % 4) {
          case 0:
            to_t_ += {static_cast<char>(IAC), static_cast<char>(NOP)};
            break;
          case 1:
            to_t_ += Command(DO, TTYPE);
            break;
          case 2:
            to_t_ += {static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(TTYPE),
                      1, static_cast<char>(IAC), static_cast<char>(IAC),
                      static_cast<char>(IAC), static_cast<char>(SE)};
            break;
          default:
            to_t_ += {static_cast<char>(IAC), static_cast<char>(AYT)};
            break;
        }
      }
    }
  }

  void Run() {
    e2e::QuietBrokenPipesInThisThread();
    std::string held;  // plain bytes waiting for the negotiation
    char buffer[8192];
    bool open = true;
    while (!stop_ && open) {
      pollfd p[2];
      p[0] = pollfd{fd_[0], static_cast<short>(POLLIN | (to_t_.empty() ? 0 : POLLOUT)), 0};
      p[1] = pollfd{fd_[1], static_cast<short>(POLLIN | (to_p_.empty() ? 0 : POLLOUT)), 0};
      poll(p, 2, 20);
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = read(fd_[i], buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          open = false;
          break;
        }
        if (got < 0) continue;
        const std::string bytes(buffer, static_cast<size_t>(got));
        std::lock_guard<std::mutex> lock(mutex_);
        if (i == 0) {
          const size_t before = reader_.data.size();
          const size_t commands = reader_.commands.size();
          reader_.Feed(bytes);
          to_p_ += reader_.data.substr(before);
          for (size_t c = commands; c < reader_.commands.size(); c += 3) {
            Answer(static_cast<uint8_t>(reader_.commands[c + 1]),
                   static_cast<uint8_t>(reader_.commands[c + 2]));
          }
        } else {
          from_p_ += bytes;
          held += bytes;
        }
      }
      // A server sends binary once the program said DO BINARY.
      if (!held.empty() && (!fresh_ || we_send_binary_)) {
        Encode(held);
        held.clear();
      }
      Put(fd_[0], to_t_, open);
      Put(fd_[1], to_p_, open);
    }
    for (int tries = 0; tries < 100 && (!to_p_.empty() || !to_t_.empty()); ++tries) {
      Put(fd_[1], to_p_, open);
      Put(fd_[0], to_t_, open);
      usleep(1000);
    }
    for (int fd : fd_) close(fd);
    ended_ = true;
  }

  // Replies of a server that asked for BINARY both ways, SGA and TTYPE.
  void Answer(uint8_t verb, uint8_t option) {
    if (!fresh_) return;  // all settled before: nothing is answered again
    if (option == BINARY && verb == DO) we_send_binary_ = true;
    if (option == BINARY && verb == DONT) we_send_binary_ = false;
  }

  static void Put(int fd, std::string& out, bool& open) {
    if (out.empty()) return;
    const ssize_t put = write(fd, out.data(), out.size());
    if (put > 0) {
      out.erase(0, static_cast<size_t>(put));
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      open = false;
    }
  }

  int fd_[2];
  bool fresh_;
  std::atomic<bool> we_send_binary_{false};
  std::string to_t_, to_p_, from_p_;
  TelnetReader reader_;
  int since_command_ = 0;
  int slipped_ = 0;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

struct Batch : faults::Batch {
  Batch() {
    std::string every;
    for (int round = 0; round < 16; ++round) {
      for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    }
    std::string iacs(3000, '\xFF');
    std::string crs;
    for (int i = 0; i < 1000; ++i) crs += std::string("\r\0\r\n\r", 5);
    Add("EVERY.BIN", every + e2e::RandomBytes(30000, 9));
    Add("IACCR.BIN", iacs + crs + iacs);
  }
  Program Sender(const std::string& line) const {
    Program p = faults::Batch::Sender({"*.BIN"});
    p.line = line;
    return p;
  }
  Program Receiver(const std::string& line) const {
    Program p = faults::Batch::Receiver();
    p.line = line;
    return p;
  }
  void ExpectAllArrived() const {
    for (const auto& [name, content] : files) {
      const std::string path = download + "/" + name;
      ASSERT_TRUE(e2e::FileExistsAt(path)) << name;
      EXPECT_TRUE(e2e::ReadFile(path) == content) << name << " differs";
    }
  }
};

struct LinkCase {
  const char* name;
  bool sender_speaks_telnet;  // else the receiver does
  bool fresh;                 // negotiated now, or before the program started
};

class TelnetLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TelnetLink, EveryByteValueArrivesIntact) {
  const LinkCase& c = GetParam();
  Batch batch;
  // The telnet side calls over real TCP (tcp:...,telnet) or gets a socket
  // handed over (fd:3,telnet); the plain side has a socket pair.
  uint16_t port = 0;
  std::string error;
  const int listener = platform::OpenTcpListener("127.0.0.1", 0, port, error);
  ASSERT_GE(listener, 0) << error;
  int plain[2], handed[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handed), 0);
  const std::string tcp = "tcp:127.0.0.1:" + std::to_string(port) + ",telnet,wait=10";
  Program sender = batch.Sender(c.sender_speaks_telnet ? tcp : "socket");
  Program receiver = batch.Receiver(c.sender_speaks_telnet ? "socket" : "fd:3,telnet");
  wired::Wiring ws, wr;
  (c.sender_speaks_telnet ? wr : ws).fd3 = plain[1];
  if (!c.sender_speaks_telnet) wr.fd3 = handed[1];
  wired::Child rchild = wired::Start(receiver, wr);
  wired::Child schild = wired::Start(sender, ws);
  close(plain[1]);
  close(handed[1]);
  int telnet_end = handed[0];
  if (c.sender_speaks_telnet) {
    close(handed[0]);
    std::string peer;
    telnet_end = platform::AcceptOneCaller(listener, 10000, peer, error);
    ASSERT_GE(telnet_end, 0) << error;
  }
  close(listener);
  TelnetPeer link(telnet_end, plain[0], c.fresh);

  Result rs = wired::Finish(schild, 60);
  Result rr = wired::Finish(rchild, 10);
  link.Wait();
  EXPECT_EQ(rs.exit_code, 0) << rs.screen;
  EXPECT_EQ(rr.exit_code, 0) << rr.screen;
  batch.ExpectAllArrived();
  const TelnetReader wire = link.Reader();
  EXPECT_EQ(wire.strays, 0) << "an IAC of the data was not doubled";
  if (c.sender_speaks_telnet) {
    EXPECT_GT(wire.doubled_iacs, 6000);  // the data's 0xFF bytes
  }
  std::string why;
  EXPECT_TRUE(wired::OnlyProtocolBytes(wire.data, why)) << "telnet side: " << why;
  EXPECT_TRUE(wired::OnlyProtocolBytes(link.FromPlain(), why)) << "plain side: " << why;
  // The program offers binary both ways, and echo as its side of the call
  // has it: the caller asks for it, the door offers it. The caller takes a
  // fresh server's echo, the door refuses echo from the other side; the
  // terminal type is refused, also when asked again in the middle of the
  // data.
  EXPECT_EQ(wire.commands.substr(0, 6), Command(WILL, BINARY) + Command(DO, BINARY));
  EXPECT_EQ(wire.commands.substr(12, 3),
            Command(c.sender_speaks_telnet ? DO : WILL, ECHO_OPTION));
  if (c.fresh) {
    EXPECT_TRUE(link.SentBinary());
    EXPECT_EQ(wire.commands.find(Command(DONT, ECHO_OPTION)) != std::string::npos,
              !c.sender_speaks_telnet);
    size_t refusals = 0;
    for (size_t at = 0; (at = wire.commands.find(Command(WONT, TTYPE), at)) != std::string::npos;
         at += 3) {
      ++refusals;
    }
    EXPECT_GE(refusals, 2u);
  } else {
    // Settled before: the program takes binary as agreed, so after its
    // offers it only refuses the terminal type asked in the data.
    for (size_t at = 15; at + 3 <= wire.commands.size(); at += 3) {
      EXPECT_EQ(wire.commands.substr(at, 3), Command(WONT, TTYPE)) << at;
    }
  }
  EXPECT_EQ(rs.stderr_text, "");
  EXPECT_EQ(rr.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Links, TelnetLink,
    ::testing::Values(LinkCase{"SenderCallsAFreshServer", true, true},
                      LinkCase{"SenderOnANegotiatedLink", true, false},
                      LinkCase{"ReceiverWithAHandedOverSocket", false, false},
                      LinkCase{"ReceiverNegotiatesFresh", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- two programs on telnet lines, a relay between them

// Slips commands into both ways once the data is under way, each at a
// point between two commands of the stream, and keeps count of what each
// program had sent when the first went in. Both ways run on the relay's
// one thread.
struct Slip {
  std::string towards_b, towards_a;  // what goes in
  std::string drop_from_b;           // a command of b's kept from a
  size_t after = 8000;               // bytes from a before it does
  TelnetReader from[2];
  size_t passed = 0;
  bool in[2] = {false, false};
  size_t before[2] = {0, 0};  // commands each had sent by then

  std::string Pass(int way, const std::string& bytes) {
    from[way].Feed(bytes);
    if (way == 0) passed += bytes.size();
    std::string out = bytes;
    if (way == 1 && !drop_from_b.empty()) {
      for (size_t at; (at = out.find(drop_from_b)) != std::string::npos;) out.erase(at, drop_from_b.size());
    }
    if (!in[0] && way == 0 && passed >= after && from[0].state == TelnetReader::In::Data) {
      for (int w = 0; w < 2; ++w) before[w] = from[w].commands.size() / 3;
      out += towards_b;
      in[0] = true;
    } else if (in[0] && !in[1] && way == 1 && from[1].state == TelnetReader::In::Data) {
      out += towards_a;
      in[1] = true;
    }
    return out;
  }
  size_t After(int way) const { return from[way].commands.size() / 3 - before[way]; }
};

std::string Commands(std::initializer_list<std::pair<uint8_t, uint8_t>> list) {
  std::string out;
  for (const auto& [verb, option] : list) out += Command(verb, option);
  return out;
}

// Option junk: every verb on options the programs refuse or take.
std::string Junk(unsigned seed) {
  const uint8_t options[] = {ECHO_OPTION, SGA, 5, TTYPE, 31, 44, 200};
  std::string out;
  for (int i = 0; i < 40; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += Command(static_cast<uint8_t>(WILL + (seed >> 16) % 4), options[(seed >> 8) % 7]);
  }
  return out;
}

struct Joined {
  Result sender, receiver;
  Slip slip;
};

enum class Terminal { None, Sender, Receiver };

// Sender and receiver, each on fd:3,telnet; one of them with a terminal of
// its own when asked (its screen then shows what a line tells).
void RunJoined(Batch& batch, Joined& run, Terminal with_terminal) {
  int sa[2], sb[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sa), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sb), 0);
  Program sender = batch.Sender("fd:3,telnet");
  Program receiver = batch.Receiver("fd:3,telnet");
  wired::Wiring ws, wr;
  ws.fd3 = sa[1];
  wr.fd3 = sb[1];
  std::unique_ptr<Pty> terminal;
  if (with_terminal != Terminal::None) {
    terminal = std::make_unique<Pty>(false);
    Program& p = with_terminal == Terminal::Sender ? sender : receiver;
    (with_terminal == Terminal::Sender ? ws : wr).controlling = terminal->slave;
    p.env["TARVEX_SCREEN"] = "auto";
    p.env["TERM"] = "xterm";
  }
  wired::Child rchild = wired::Start(receiver, wr);
  wired::Child schild = wired::Start(sender, ws);
  close(sa[1]);
  close(sb[1]);
  std::unique_ptr<wired::Drain> drain;
  if (terminal) {
    drain = std::make_unique<wired::Drain>(terminal->TakeMaster());
    terminal->CloseSlave();
  }
  Slip& slip = run.slip;
  wired::Relay relay(
      sa[0], sb[0], [&slip](const std::string& b) { return slip.Pass(0, b); },
      [&slip](const std::string& b) { return slip.Pass(1, b); });
  run.sender = wired::Finish(schild, 60);
  run.receiver = wired::Finish(rchild, 20);
  relay.Stop();
}

struct SlipCase {
  const char* name;
  std::string towards_b, towards_a;
  size_t few;  // answers each program may send after them
};

class TelnetBetweenPrograms : public ::testing::TestWithParam<SlipCase> {};

// A crossed pair or junk slipped in towards both programs costs each a
// few answers, not an endless exchange, and the batch arrives.
TEST_P(TelnetBetweenPrograms, CommandsSlippedInCostAFewAnswers) {
  const SlipCase& c = GetParam();
  Batch batch;
  Joined run;
  run.slip.towards_b = c.towards_b;
  run.slip.towards_a = c.towards_a;
  RunJoined(batch, run, Terminal::None);
  EXPECT_TRUE(run.slip.in[0] && run.slip.in[1]) << "nothing was slipped in";
  EXPECT_EQ(run.sender.exit_code, 0) << run.sender.screen << run.sender.stderr_text;
  EXPECT_EQ(run.receiver.exit_code, 0) << run.receiver.screen << run.receiver.stderr_text;
  batch.ExpectAllArrived();
  EXPECT_LE(run.slip.After(0), c.few) << "sender: " << run.slip.After(0) << " commands";
  EXPECT_LE(run.slip.After(1), c.few) << "receiver: " << run.slip.After(1) << " commands";
  for (const TelnetReader& way : run.slip.from) EXPECT_EQ(way.strays, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Slipped, TelnetBetweenPrograms,
    ::testing::Values(
        SlipCase{"CrossedWontWill", Commands({{WONT, SGA}, {WILL, SGA}}),
                 Commands({{WONT, SGA}, {WILL, SGA}}), 8},
        SlipCase{"CrossedDontDo", Commands({{DONT, SGA}, {DO, SGA}}),
                 Commands({{DONT, SGA}, {DO, SGA}}), 8},
        SlipCase{"EchoBothHalvesEachWay",
                 Commands({{WONT, ECHO_OPTION}, {WILL, ECHO_OPTION}, {DO, ECHO_OPTION}}),
                 Commands({{DONT, ECHO_OPTION}, {DO, ECHO_OPTION}, {WILL, ECHO_OPTION}}), 10},
        SlipCase{"OptionJunk", Junk(7), Junk(8), 60}),
    [](const auto& info) { return std::string(info.param.name); });

// BINARY turned off in the middle of the batch. Answered, both go on as
// network virtual terminals (as through Debian's telnetd, which passes 8-bit
// bytes so) and the batch arrives; the one with a terminal shows why the
// line changed. With the answer lost on its way, the receiver reads CR NUL
// as CR while the sender still sends binary: the run fails, and says why.
TEST(TelnetBetweenPrograms, BinaryTurnedOffIsToldAndAFailureAfterItSaysWhy) {
  const std::string why = "TARVEX_COM1: telnet peer turned BINARY off";
  {
    Batch batch;
    Joined run;
    run.slip.towards_b = Command(WONT, BINARY);
    RunJoined(batch, run, Terminal::Sender);
    ASSERT_TRUE(run.slip.in[0]);
    EXPECT_EQ(run.sender.exit_code, 0) << run.sender.screen;
    EXPECT_EQ(run.receiver.exit_code, 0) << run.receiver.screen;
    batch.ExpectAllArrived();
    EXPECT_NE(run.sender.screen.find(why), std::string::npos) << run.sender.screen;
    EXPECT_EQ(run.sender.stderr_text, "");
    EXPECT_EQ(run.receiver.stderr_text, "");
  }
  {
    Batch batch;
    Joined run;
    run.slip.towards_b = Command(WONT, BINARY);
    run.slip.drop_from_b = Command(DONT, BINARY);
    RunJoined(batch, run, Terminal::Receiver);
    ASSERT_TRUE(run.slip.in[0]);
    EXPECT_EQ(run.receiver.exit_code, 1) << run.receiver.screen;
    EXPECT_EQ(run.sender.exit_code, 1) << run.sender.screen;
    EXPECT_FALSE(batch.AllWhole());
    EXPECT_NE(run.receiver.screen.find(why), std::string::npos) << run.receiver.screen;
    EXPECT_NE(run.receiver.stderr_text.find("(" + why), std::string::npos) << run.receiver.stderr_text;
    EXPECT_EQ(std::count(run.receiver.stderr_text.begin(), run.receiver.stderr_text.end(), '\n'), 1)
        << run.receiver.stderr_text;
  }
}

}  // namespace
