// The emulated PC: bus, interrupt controllers, delivery, idle and the tick clock.
#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "platform/bios.h"
#include "platform/bus.h"
#include "platform/machine.h"
#include "platform/signal_wake.h"
#include "support/machine_fixture.h"

namespace {

using namespace platform;

// A device whose request line the test raises and lowers.
class LineDevice : public IoDevice {
 public:
  explicit LineDevice(int irq) : irq_(irq) {}
  uint8_t Read(uint16_t offset) override { return static_cast<uint8_t>(0x40 + offset); }
  void Write(uint16_t offset, uint8_t value) override { writes.push_back({offset, value}); }
  int Irq() const override { return irq_; }
  bool IrqAsserted(uint64_t) override { return level; }
  bool level = false;
  std::vector<std::pair<uint16_t, uint8_t>> writes;

 private:
  int irq_;
};

std::vector<int> g_calls;
bool g_if_in_handler = true;

template <int N>
void Record() {
  g_calls.push_back(N);
  g_if_in_handler = InterruptFlag();
}

LineDevice* g_device[16] = {};

// A handler that serves its device (the line goes down) and acknowledges.
template <int N>
void Serve() {
  g_calls.push_back(N);
  if (g_device[N]) g_device[N]->level = false;
  outb(0x20, 0x20);
}

void RecordAndEoiMaster() {
  g_calls.push_back(100);
  outb(0x20, 0x20);
}

class MachineTest : public machine_test::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    g_calls.clear();
    g_if_in_handler = true;
    for (LineDevice*& d : g_device) d = nullptr;
  }
  void TearDown() override {
    for (LineDevice* d : devices_) DetachIoDevice(d);
    for (LineDevice* d : devices_) delete d;
    MachineFixture::TearDown();
  }
  LineDevice* Device(uint16_t base, int irq) {
    auto* d = new LineDevice(irq);
    EXPECT_TRUE(AttachIoDevice(base, 8, d));
    if (irq >= 0) g_device[irq] = d;
    devices_.push_back(d);
    return d;
  }
  std::vector<LineDevice*> devices_;
};

TEST_F(MachineTest, EmptyAddressesFloatHigh) {
  EXPECT_EQ(inb(0x3F8 + 6), 0xFF);
  EXPECT_EQ(inw(0x2E8), 0xFFFF);
  outb(0x3F8, 0x55);  // goes nowhere
  EXPECT_EQ(inb(0x3F8), 0xFF);
}

TEST_F(MachineTest, DevicesAnswerTheirRangeOnly) {
  LineDevice* d = Device(0x300, -1);
  EXPECT_EQ(inb(0x300), 0x40);
  EXPECT_EQ(inb(0x307), 0x47);
  EXPECT_EQ(inb(0x308), 0xFF);
  EXPECT_EQ(inw(0x302), 0x4342);
  outw(0x300, 0x1234);
  ASSERT_EQ(d->writes.size(), 2u);
  EXPECT_EQ(d->writes[0], (std::pair<uint16_t, uint8_t>{0, 0x34}));
  EXPECT_EQ(d->writes[1], (std::pair<uint16_t, uint8_t>{1, 0x12}));
  LineDevice other(-1);
  EXPECT_FALSE(AttachIoDevice(0x304, 8, &other));  // overlaps
}

TEST_F(MachineTest, MasksReadBackAndStartWithTheCascadeOpen) {
  EXPECT_EQ(inb(0x21) & 0x04, 0);
  outb(0x21, 0xA5);
  outb(0xA1, 0x3C);
  EXPECT_EQ(inb(0x21), 0xA5);
  EXPECT_EQ(inb(0xA1), 0x3C);
}

TEST_F(MachineTest, DeliversOnceUntilEndOfInterrupt) {
  LineDevice* d = Device(0x3F8, 4);
  SetVector(0x0C, &Record<4>);
  outb(0x21, inb(0x21) & ~0x10);
  d->level = true;
  inb(0x80);
  ASSERT_EQ(g_calls, std::vector<int>{4});
  EXPECT_FALSE(g_if_in_handler);  // entered with interrupts off
  EXPECT_TRUE(InterruptFlag());   // and back on after the return
  // In service until EOI: a new request waits.
  d->level = false;
  inb(0x80);
  d->level = true;
  inb(0x80);
  EXPECT_EQ(g_calls.size(), 1u);
  outb(0x20, 0x0B);  // OCW3: read ISR
  EXPECT_EQ(inb(0x20), 0x10);
  outb(0x20, 0x20);  // EOI: the waiting request goes in
  EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(MachineTest, ARequestGoneBeforeItIsTakenIsNoInterrupt) {
  LineDevice* d = Device(0x3F8, 4);
  SetVector(0x0C, &Record<4>);
  d->level = true;
  inb(0x80);  // masked
  d->level = false;
  outb(0x21, inb(0x21) & ~0x10);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(MachineTest, ALineStillUpAfterTheEndOfInterruptIsTakenAgain) {
  LineDevice* d = Device(0x3F8, 4);
  SetVector(0x0C, &Record<4>);
  outb(0x21, inb(0x21) & ~0x10);
  d->level = true;
  inb(0x80);
  inb(0x80);
  EXPECT_EQ(g_calls.size(), 1u);  // in service: not again
  outb(0x20, 0x20);
  EXPECT_EQ(g_calls.size(), 2u);
  // A handler that acknowledges but never serves does not hold the program.
  SetVector(0x0C, &RecordAndEoiMaster);
  outb(0x20, 0x20);
  EXPECT_LE(g_calls.size(), 20u);
}

TEST_F(MachineTest, MaskAndInterruptFlagHoldTheRequest) {
  LineDevice* d = Device(0x3F8, 4);
  SetVector(0x0C, &Record<4>);
  d->level = true;
  inb(0x80);
  EXPECT_TRUE(g_calls.empty());  // masked
  cli();
  outb(0x21, inb(0x21) & ~0x10);
  EXPECT_TRUE(g_calls.empty());  // interrupts off
  sti();
  EXPECT_EQ(g_calls, std::vector<int>{4});
}

TEST_F(MachineTest, SlaveInterruptsGoThroughTheCascade) {
  LineDevice* d = Device(0x2E8, 11);
  SetVector(0x73, &Record<11>);
  outb(0xA1, inb(0xA1) & ~0x08);
  outb(0x21, inb(0x21) | 0x04);  // cascade shut
  d->level = true;
  inb(0x80);
  EXPECT_TRUE(g_calls.empty());
  outb(0x21, inb(0x21) & ~0x04);
  EXPECT_EQ(g_calls, std::vector<int>{11});
  outb(0xA0, 0x0B);
  outb(0x20, 0x0B);
  EXPECT_EQ(inb(0xA0), 0x08);
  EXPECT_EQ(inb(0x20), 0x04);
}

LineDevice* g_raise_inside = nullptr;

void NestingHandler() {
  g_calls.push_back(4);
  g_device[4]->level = false;
  if (g_raise_inside) g_raise_inside->level = true;
  sti();
  inb(0x80);  // a higher-priority request comes in here, a lower one not
  g_calls.push_back(-4);
  outb(0x20, 0x20);
}

TEST_F(MachineTest, HigherPriorityNestsLowerWaits) {
  LineDevice* com1 = Device(0x3F8, 4);
  LineDevice* com2 = Device(0x2F8, 3);
  LineDevice* lpt = Device(0x378, 7);
  SetVector(0x0C, &NestingHandler);
  SetVector(0x0B, &Serve<3>);
  SetVector(0x0F, &Record<7>);
  outb(0x21, inb(0x21) & ~0x98);
  g_raise_inside = com2;
  cli();
  com1->level = true;  // 4 and 7 together: 4 goes first
  lpt->level = true;
  outb(0x80, 0);
  sti();
  g_raise_inside = nullptr;
  EXPECT_EQ(g_calls, (std::vector<int>{4, 3, -4, 7}));
}

TEST_F(MachineTest, AStrayInterruptWithoutAHandlerIsMasked) {
  LineDevice* d = Device(0x3F8, 4);
  outb(0x21, inb(0x21) & ~0x10);
  d->level = true;
  inb(0x80);
  EXPECT_EQ(inb(0x21) & 0x10, 0x10);
  outb(0x20, 0x0B);
  EXPECT_EQ(inb(0x20), 0);
}

TEST_F(MachineTest, PollingLoopsMoveVirtualTime) {
  uint32_t start = BiosTicks();
  int hooks = 0;
  SetVirtualClockHook([&] { ++hooks; });
  while (BiosTicks() - start < 3) {
  }
  EXPECT_GT(hooks, 100);
  uint64_t before = ClockMicros();
  while (inb(0x3FD) == 0xFF && ClockMicros() - before < 5000) {
  }
  EXPECT_GE(ClockMicros() - before, 5000u);
}

TEST_F(MachineTest, TicksCountFromMidnightAndWrap) {
  UseVirtualClock(10ull * 3600 * 1000000);
  EXPECT_EQ(BiosTicks(), 655434u);  // 36000 s at 1193182 / 65536 per second
  UseVirtualClock(86400ull * 1000000 - 2000000);  // two seconds before midnight
  uint32_t before = BiosTicks();
  EXPECT_GE(before, kTicksPerDay - 37);
  DelayMs(3000);
  uint32_t after = BiosTicks();
  EXPECT_LT(after, 40u);
  EXPECT_GE(after, 15u);
}

TEST_F(MachineTest, DelaysAreMeasuredOnTheClock) {
  uint64_t before = ClockMicros();
  DelayMs(250);
  EXPECT_GE(ClockMicros() - before, 250000u);
  EXPECT_LT(ClockMicros() - before, 252000u);
}

TEST_F(MachineTest, TheNextTickIsFoundToTheMicrosecond) {
  const uint64_t starts[] = {machine_test::kMorningUs, machine_test::kMorningUs + 12345,
                             86400ull * 1000000 - 70000, 54925};
  for (uint64_t start : starts) {
    UseVirtualClock(start);
    uint32_t ticks = BiosTicks();
    uint64_t until = MicrosUntilNextTick(ClockMicros());
    EXPECT_GT(until, 0u);
    EXPECT_LE(until, 110000u);  // a tick, or the last one of the day, which runs to midnight
    UseVirtualClock(start + until - 1);
    EXPECT_EQ(BiosTicks(), ticks) << start;
    UseVirtualClock(start + until);
    EXPECT_NE(BiosTicks(), ticks) << start;
  }
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST_F(MachineTest, APollingLoopDoesNotSpinTheHost) {
  UseRealClock();
  double wall = WallSeconds();
  double cpu = CpuSeconds();
  uint32_t start = BiosTicks();
  while (BiosTicks() - start < 4) {  // about 200 ms of waiting by polling
    inb(0x3FD);
  }
  double elapsed = WallSeconds() - wall;
  EXPECT_GT(elapsed, 0.15);  // four tick changes are three ticks at least
  double used = (CpuSeconds() - cpu) / elapsed;
  RecordProperty("cpu_share_permille", static_cast<int>(used * 1000));
  EXPECT_LT(used, 0.2);  // the benchmark holds the real figure; this only catches spinning
}

// A loop that waits for a byte or a tick sleeps until the tick moves; one
// that waits for its deadline sleeps through the ticks before it. Either
// wakes just after its tick.
TEST_F(MachineTest, AQuietWaitSleepsUntilTheTickItWaitsFor) {
  UseRealClock();
  uint32_t start = BiosTicks();
  while (BiosTicks() == start) {
  }
  start = BiosTicks();
  int waits = 0;
  double wall = WallSeconds();
  while (BiosTicks() - start < 3) {  // some 165 ms
    IdlePoll();
    ++waits;
  }
  EXPECT_LE(waits, 4);  // one a tick
  EXPECT_LT(WallSeconds() - wall, 0.22);
  const uint32_t deadline = BiosTicks() + 3;
  waits = 0;
  wall = WallSeconds();
  while (BiosTicks() <= deadline) {
    IdlePollUntil(deadline);
    ++waits;
  }
  EXPECT_LE(waits, 2);
  EXPECT_GT(WallSeconds() - wall, 0.16);
  EXPECT_LT(WallSeconds() - wall, 0.28);
}

// A signal that comes after the program's last look at its flag, just
// before the sleep, ends the sleep at once; the sleep after it is whole.
TEST_F(MachineTest, ASignalJustBeforeASleepEndsItAtOnce) {
  UseRealClock();
  ArmSignalWake();
  WakeFromSignal();  // what a handler does
  double wall = WallSeconds();
  IdlePollUntil(BiosTicks() + 40);  // some 2 s
  EXPECT_LT(WallSeconds() - wall, 0.5);
  wall = WallSeconds();
  IdlePollUntil(BiosTicks() + 4);
  EXPECT_GT(WallSeconds() - wall, 0.15);  // the wake-up was taken, not left to end every sleep
}

// The tick a deadline names is found to the microsecond, also across
// midnight; one that is now or past is no wait at all.
TEST_F(MachineTest, TheTimeUntilATickIsFoundToTheMicrosecond) {
  struct Case {
    uint64_t now;
    int ahead;  // ticks from the count at now
  };
  const Case cases[] = {{machine_test::kMorningUs, 1},       {machine_test::kMorningUs + 12345, 40},
                        {86400ull * 1000000 - 70000, 1},     {86400ull * 1000000 - 140000, 3},
                        {machine_test::kMorningUs, 0},       {machine_test::kMorningUs, -1},
                        {machine_test::kMorningUs, -20000}};
  for (const Case& c : cases) {
    UseVirtualClock(c.now);
    const uint32_t tick =
        static_cast<uint32_t>((int64_t{BiosTicks()} + c.ahead + kTicksPerDay) % kTicksPerDay);
    const uint64_t until = MicrosUntilTick(c.now, tick);
    if (c.ahead <= 0) {
      EXPECT_EQ(until, 0u) << c.now << " " << c.ahead;
      continue;
    }
    UseVirtualClock(c.now + until - 1);
    EXPECT_NE(BiosTicks(), tick) << c.now << " " << c.ahead;
    UseVirtualClock(c.now + until);
    EXPECT_EQ(BiosTicks(), tick) << c.now << " " << c.ahead;
  }
}

}  // namespace
