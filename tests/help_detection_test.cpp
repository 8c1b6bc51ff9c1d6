// Multitasker detection against scripted DOS, BIOS and multiplex answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "help/multitasker.h"
#include "platform/dos_interrupts.h"

using platform::Registers;

namespace {

// What each service answers; the defaults are those of a plain DOS 6.22.
struct Answers {
  // Each default makes its probe fail, so a case sets only what its environment changes. AL 0
  // alone does not give kind 1: BX 0x021A is accepted, while 0x0219 is passed over.
  uint8_t set_date_al = 0xFF;  // INT 21h AX=2B01h
  uint16_t set_date_bx = 0;
  uint16_t topview_bx = 0;  // INT 15h AX=1022h: BX untouched
  uint8_t dos_major = 6;    // INT 21h AH=30h
  uint8_t dos_minor = 22;
  uint16_t windows_ax = 0x1600;  // INT 2Fh AX=1600h: untouched
  uint8_t doubledos_al = 0;      // INT 21h AX=F400h
  uint16_t standard_ax = 0x4680;  // INT 2Fh AX=4680h: untouched
  // AX comes back as it was sent. Kind 7 needs both AX 0 and a pointer in ES:DI that is not null.
  uint16_t switcher_ax = 0x4B02;  // INT 2Fh AX=4B02h
  uint16_t switcher_es = 0;
  uint16_t switcher_di = 0;
  uint16_t int15_segment = 0xF000;  // INT 21h AX=3515h
  uint16_t int15_offset = 0xF859;
  // Keyed by linear address, so different segment and offset splits of one address reach the same
  // byte; an address without an entry reads as 0.
  std::map<uint32_t, uint8_t> memory;  // linear address -> byte
  uint16_t cassette_ax = 0x8600;       // INT 15h AX=0000h
  uint16_t cassette_dx = 0;

  // Stores the characters without the closing zero.
  void PutMemory(uint32_t linear, const char* text) {
    for (size_t i = 0; i < std::strlen(text); ++i) memory[linear + i] = static_cast<uint8_t>(text[i]);
  }
};

// AX is kept as the caller sent it; the defaulted comparison lets a whole call log be checked with
// one EXPECT_EQ.
struct Call {
  uint8_t number;
  uint16_t ax;
  bool operator==(const Call&) const = default;
};

// Replaces interrupts and real-mode memory with lambdas that look into `answers` at the moment of
// each call. A test may therefore change an answer between two calls without installing anything
// again.
class Detection : public ::testing::Test {
 protected:
  Answers answers;
  std::vector<Call> calls;
  // Goes false at the first read with an offset above 15 and stays so for the rest of the test.
  bool reads_normalised = true;

  void SetUp() override {
    MultitaskerKind = 0;
    platform::SetInterruptService([this](uint8_t n, Registers& r) { Answer(n, r); });
    platform::SetRealMemoryReader([this](uint16_t seg, uint16_t off, uint8_t* out, size_t count) {
      // A signature just below a handler cannot be reached by subtracting from a small offset: 3 -
      // 5 wraps in 16 bits. Carried into the segment, 1234:0003 less 5 becomes 1233:000E, linear
      // 0x1233E.
      if (off > 0x0F) reads_normalised = false;
      uint32_t linear = (static_cast<uint32_t>(seg) << 4) + off;
      for (size_t i = 0; i < count; ++i) {
        auto it = answers.memory.find(linear + i);
        out[i] = it == answers.memory.end() ? 0 : it->second;
      }
    });
  }
  void TearDown() override {
    // Both lambdas hold this fixture's `this`, so they have to go before it is destroyed.
    platform::SetInterruptService(nullptr);
    platform::SetRealMemoryReader(nullptr);
    MultitaskerKind = 0;
  }

  void Answer(uint8_t n, Registers& r) {
    // Logged before any branch overwrites AX, so the log holds requests and not answers.
    calls.push_back({n, r.ax});
    if (n == 0x21 && r.ax == 0x2B01) {
      EXPECT_EQ(r.cx, 0x4445);
      EXPECT_EQ(r.dx, 0x5351);
      // Only AL is replaced; a refusal leaves 0x2BFF.
      r.ax = static_cast<uint16_t>((r.ax & 0xFF00) | answers.set_date_al);
      r.bx = answers.set_date_bx;
    } else if (n == 0x15 && r.ax == 0x1022) {
      EXPECT_EQ(r.bx, 0);
      // The major number sits in the low byte here: 0x0301 is reported as version 0x0103, while
      // 0x0001 and 0x0A01 give kind 2 with version 0.
      r.bx = answers.topview_bx;
    } else if (n == 0x21 && (r.ax >> 8) == 0x30) {
      // Major in AL, minor in AH: 6.22 is returned as 0x1606.
      r.ax = static_cast<uint16_t>((answers.dos_minor << 8) | answers.dos_major);
    } else if (n == 0x2F && r.ax == 0x1600) {
      // AL is the major and AH the minor version, so 0x0A03 becomes 0x030A, shown as v3.10. AL
      // values 0x00, 0x01, 0x80 and 0xFF do not count as Windows.
      r.ax = answers.windows_ax;
    } else if (n == 0x21 && r.ax == 0xF400) {
      r.ax = static_cast<uint16_t>(0xF400 | answers.doubledos_al);
    } else if (n == 0x2F && r.ax == 0x4680) {
      r.ax = answers.standard_ax;
    } else if (n == 0x2F && r.ax == 0x4B02) {
      // The registers must be clear on entry, or a leftover value could pass for the switcher's
      // pointer.
      EXPECT_EQ(r.bx, 0);
      EXPECT_EQ(r.es, 0);
      EXPECT_EQ(r.di, 0);
      r.ax = answers.switcher_ax;
      r.es = answers.switcher_es;
      r.di = answers.switcher_di;
    } else if (n == 0x21 && r.ax == 0x3515) {
      r.es = answers.int15_segment;
      r.bx = answers.int15_offset;
    } else if (n == 0x15 && r.ax == 0x0000) {
      r.ax = answers.cassette_ax;
      r.dx = answers.cassette_dx;
    } else {
      // A probe without a scripted answer fails the test, and its registers go back unchanged.
      ADD_FAILURE() << "unexpected interrupt " << int(n) << " AX=" << std::hex << r.ax;
    }
  }
};

// `version` has the major number in the high byte and the minor in the low byte, 0 where none is
// known.
struct Case {
  const char* name;
  std::function<void(Answers&)> setup;
  uint8_t kind;
  uint16_t version;
  const char* text;
};

const Case kCases[] = {
    {"plain DOS", [](Answers&) {}, 0, 0, "No Supported MultiTasker Detected"},
    {"DESQview 2.26",
     [](Answers& a) {
       // 0x1A is 26, hence v2.26 in the text.
       a.set_date_al = 0;
       a.set_date_bx = 0x021A;
     },
     1, 0x021A, "DESQview v2.26 Detected"},
    {"DESQview 2.60",
     [](Answers& a) {
       a.set_date_al = 0;
       a.set_date_bx = 0x023C;
     },
     1, 0x023C, "DESQview v2.60 Detected"},
    {"DESQview 2.25 answers only as TopView 0x0A01",
     [](Answers& a) {
       a.set_date_al = 0;
       a.set_date_bx = 0x0219;
       a.topview_bx = 0x0A01;
     },
     2, 0, "TaskView, DESQview 2.00-2.25, OmniView, or Compatible Detected"},
    {"TopView answer 1",
     [](Answers& a) { a.topview_bx = 0x0001; }, 2, 0,
     "TaskView, DESQview 2.00-2.25, OmniView, or Compatible Detected"},
    {"TopView 1.3, bytes exchanged",
     [](Answers& a) { a.topview_bx = 0x0301; }, 2, 0x0103, "TopView v1.3 Detected"},
    {"OS/2 2.1 as DOS 20.10",
     [](Answers& a) {
       // 20.10 is reported as 0x0201, a tenth of each part.
       a.dos_major = 20;
       a.dos_minor = 10;
     },
     3, 0x0201, "OS/2 v2.1 Detected"},
    {"OS/2 2.0 as DOS 20.0",
     [](Answers& a) {
       a.dos_major = 20;
       a.dos_minor = 0;
     },
     3, 0x0200, "OS/2 v2.0 Detected"},
    {"Windows 3.1 enhanced",
     [](Answers& a) { a.windows_ax = 0x0A03; }, 4, 0x030A,
     "Windows v3.10 in Enhanced Mode Detected"},
    {"Windows 3.0 enhanced",
     [](Answers& a) { a.windows_ax = 0x0003; }, 4, 0x0300,
     "Windows v3.0 in Enhanced Mode Detected"},
    {"AL 0x80 is no Windows", [](Answers& a) { a.windows_ax = 0x1680; }, 0, 0,
     "No Supported MultiTasker Detected"},
    {"AL 0x01 is no Windows", [](Answers& a) { a.windows_ax = 0x1601; }, 0, 0,
     "No Supported MultiTasker Detected"},
    {"AL 0xFF is no Windows", [](Answers& a) { a.windows_ax = 0x16FF; }, 0, 0,
     "No Supported MultiTasker Detected"},
    {"DoubleDOS 1", [](Answers& a) { a.doubledos_al = 1; }, 5, 0, "DoubleDOS Detected"},
    {"DoubleDOS 2", [](Answers& a) { a.doubledos_al = 2; }, 5, 0, "DoubleDOS Detected"},
    {"DoubleDOS 3 is not", [](Answers& a) { a.doubledos_al = 3; }, 0, 0,
     "No Supported MultiTasker Detected"},
    {"Windows standard mode", [](Answers& a) { a.standard_ax = 0; }, 6, 0,
     "Windows 2.xx or 3.x in Real or Standard Mode Detected"},
    {"task switcher",
     [](Answers& a) {
       a.switcher_ax = 0;
       a.switcher_es = 0x1234;
     },
     7, 0, "DOS 5.0 Task Switcher or Compatible Detected"},
    {"task switcher, pointer in DI only",
     [](Answers& a) {
       a.switcher_ax = 0;
       a.switcher_di = 0x0010;
     },
     7, 0, "DOS 5.0 Task Switcher or Compatible Detected"},
    {"switcher AX 0 without a pointer is not", [](Answers& a) { a.switcher_ax = 0; }, 0, 0,
     "No Supported MultiTasker Detected"},
    {"switcher pointer with AX not 0 is not", [](Answers& a) { a.switcher_es = 0x1234; }, 0, 0,
     "No Supported MultiTasker Detected"},
    {"MultiDos Plus, handler offset below 5",
     [](Answers& a) {
       // Linear 0x12343, with the five signature bytes directly below it at 0x1233E to 0x12342.
       a.int15_segment = 0x1234;
       a.int15_offset = 0x0003;
       a.PutMemory(0x12343 - 5, "MDOS+");
     },
     8, 0, "MultiDos Plus Detected"},
    {"MultiDos Plus, same bytes, other split",
     [](Answers& a) {
       a.int15_segment = 0x1000;
       a.int15_offset = 0x2343;
       a.PutMemory(0x12343 - 5, "MDOS+");
     },
     8, 0, "MultiDos Plus Detected"},
    {"a near miss of the signature",
     [](Answers& a) {
       a.int15_segment = 0x1234;
       a.int15_offset = 0x0003;
       a.PutMemory(0x12343 - 5, "MDOS-");
     },
     0, 0, "No Supported MultiTasker Detected"},
    {"VMiX 2.3",
     [](Answers& a) {
       a.cassette_dx = 0x0798;
       a.cassette_ax = 0x0203;
     },
     9, 0x0203, "VMiX v2.3 Detected"},
    {"Windows NT as DOS 30", [](Answers& a) { a.dos_major = 30; }, 10, 0, "Windows NT Detected"},
    {"DESQview before Windows NT",
     [](Answers& a) {
       // Two environments answer at once in this case and the next two; the expected kind is the
       // one probed first.
       a.set_date_al = 0;
       a.set_date_bx = 0x021A;
       a.dos_major = 30;
     },
     1, 0x021A, "DESQview v2.26 Detected"},
    {"DoubleDOS before Windows NT",
     [](Answers& a) {
       a.doubledos_al = 1;
       a.dos_major = 30;
     },
     5, 0, "DoubleDOS Detected"},
    {"Windows enhanced before the task switcher",
     [](Answers& a) {
       a.windows_ax = 0x0A03;
       a.switcher_ax = 0;
       a.switcher_es = 0x1234;
     },
     4, 0x030A, "Windows v3.10 in Enhanced Mode Detected"},
};

TEST_F(Detection, EveryKindAsItsServicesAnswer) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // MultitaskerKind is not reset between cases, so a plain result after a detected one also
    // shows that detection clears the old kind.
    answers = Answers();
    c.setup(answers);
    DetectMultitasker();
    EXPECT_EQ(MultitaskerKind, c.kind);
    // Asked while the case's answers are still in place, because the version comes from a fresh
    // call.
    EXPECT_EQ(MultitaskerVersion(), c.version);
    EXPECT_EQ(MultitaskerText(), c.text);
  }
  EXPECT_TRUE(reads_normalised);
}

TEST_F(Detection, ProbesRunInOrderUntilOneAnswers) {
  DetectMultitasker();
  // The DOS version is asked for twice: early for OS/2 (major 20) and last for Windows NT (major
  // 30), so the other environments win over NT.
  const std::vector<Call> all = {{0x21, 0x2B01}, {0x15, 0x1022}, {0x21, 0x3000}, {0x2F, 0x1600},
                                 {0x21, 0xF400}, {0x2F, 0x4680}, {0x2F, 0x4B02}, {0x21, 0x3515},
                                 {0x15, 0x0000}, {0x21, 0x3000}};
  EXPECT_EQ(calls, all);

  calls.clear();
  answers.doubledos_al = 2;
  DetectMultitasker();
  // DoubleDOS answers the fifth probe, and nothing after it may be called.
  EXPECT_EQ(calls, std::vector<Call>(all.begin(), all.begin() + 5));
}

TEST_F(Detection, VersionRepeatsTheProbeCall) {
  answers.set_date_al = 0;
  answers.set_date_bx = 0x021A;
  DetectMultitasker();
  ASSERT_EQ(MultitaskerKind, 1);
  answers.set_date_bx = 0x0300;  // what the environment says now is what counts
  EXPECT_EQ(MultitaskerVersion(), 0x0300);
}

TEST(HostServices, AnswerLikePlainDos) {
  // A stale kind, so that the 0 below can only come from detection.
  MultitaskerKind = 7;
  DetectMultitasker();
  EXPECT_EQ(MultitaskerKind, 0);
  EXPECT_EQ(MultitaskerVersion(), 0);
  EXPECT_EQ(MultitaskerText(), "No Supported MultiTasker Detected");
}

TEST(HostServices, DosVersionAndRefusedDate) {
  Registers r;
  r.ax = 0x3000;
  platform::Intr(0x21, r);
  EXPECT_EQ(platform::LowByte(r.ax), platform::kHostDosMajor);
  EXPECT_EQ(platform::HighByte(r.ax), platform::kHostDosMinor);

  Registers date;
  date.ax = 0x2B01;
  date.cx = 0x4445;
  date.dx = 0x5351;
  platform::Intr(0x21, date);
  EXPECT_EQ(platform::LowByte(date.ax), 0xFF);

  // Filled with non-zero bytes, so the zeros must come from the read.
  uint8_t bytes[3] = {1, 2, 3};
  // Starts at linear 0xFFFFE, so the third byte lies beyond the first megabyte.
  platform::ReadRealMemory(0xF000, 0xFFFE, bytes, sizeof bytes);
  EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0);
}

}  // namespace
