// The port table and UART driver: opening, closing, settings, modem lines,
// break, status, sending, results and the exit handler.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/bios.h"
#include "platform/bus.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "serial/port.h"
#include "support/machine_serial.h"

namespace {

using namespace platform;
using machine_test::kCom1;
using machine_test::kCom2;

// The handle starts at 77, a number no record has, so a test that gets 0 back knows PortOpen
// stored it on failure and did not just leave the variable alone.
uint16_t Open(uint16_t base, uint16_t irq, uint16_t size) {
  uint16_t handle = 77;
  PortOpen(base, irq, size, handle);
  return handle;
}

class SerialPortTest : public machine_test::SerialFixture {};

// Both values are globals left by an earlier port call, so this has to run straight after the call
// under test, before another one overwrites them.
void ExpectResult(bool ok, uint16_t code) {
  EXPECT_EQ(PortResultOk, ok);
  EXPECT_EQ(PortResultCode, code);
}

// Only the address matters: tests put it in a vector first, then compare to see whether the driver
// replaced it, saved it or put it back.
void DummyVector() {}

// Nine UARTs sit 8 ports apart, from 0x100 to 0x140, one more than the table has records. IRQ 0
// keeps buffers and vectors out of the test, so only the choice of record counts.
TEST_F(SerialPortTest, OpensTheLowestFreeRecordAndANinthFails) {
  for (int n = 0; n < 9; ++n) AttachPair(static_cast<uint16_t>(0x100 + 8 * n), 0);
  for (uint16_t n = 1; n <= 8; ++n) {
    EXPECT_EQ(Open(static_cast<uint16_t>(0x100 + 8 * (n - 1)), 0, 100), n);
    ExpectResult(true, 0);
  }
  EXPECT_EQ(Open(0x140, 0, 100), 0);
  ExpectResult(false, kPortNoFreeRecord);
  // Frees a record in the middle of a full table. The UART at 0x140 that was just refused must now
  // get number 3, not a number after 8.
  PortClose(3);
  EXPECT_EQ(Open(0x140, 0, 100), 3);
}

// Something at the address that is not a UART: the low MSR bits stay set.
class NotAUart : public IoDevice {
 public:
  // Offset 6 is the modem status register. A real UART clears its change bits when they are read,
  // but 0x33 comes back with bits 0 and 1 set every time.
  uint8_t Read(uint16_t offset) override { return offset == 6 ? 0x33 : 0x00; }
  // Counts writes so the test can demand that a failed open made none.
  void Write(uint16_t, uint8_t) override { ++writes; }
  int writes = 0;
};

TEST_F(SerialPortTest, NoUartAtTheAddress) {
  EXPECT_EQ(Open(0x3E8, 4, 100), 0);  // nothing there: the bus reads 0xFF
  ExpectResult(false, kPortNoUart);
  NotAUart device;
  ASSERT_TRUE(AttachIoDevice(0x2E8, 8, &device));
  EXPECT_EQ(Open(0x2E8, 3, 100), 0);
  ExpectResult(false, kPortNoUart);
  EXPECT_EQ(device.writes, 0);  // the hardware is left alone
  EXPECT_FALSE(PortTable[1].IsOpen);
  // The device is a local and the bus was given its address, so it must be detached before the
  // test returns.
  DetachIoDevice(&device);
}

TEST_F(SerialPortTest, IrqZeroRunsWithoutBufferOrHandler) {
  AttachPair(kCom1, 4);
  // 0x05 and the 0x0B below are values to recognise afterwards. IER must still read 0x05, while
  // MCR loses only OUT2 (0x08): 0x0B becomes 0x03.
  outb(kCom1 + 1, 0x05);
  outb(kCom1 + 4, 0x0B);  // OUT2 up before
  // The UART is wired to IRQ 4, whose vector is 0x08 + 4 = 0x0C. The open below passes IRQ 0, so
  // this vector must survive although the chip could interrupt.
  SetVector(0x0C, &DummyVector);
  uint8_t mask = inb(0x21);
  uint16_t h = Open(kCom1, 0, 4126);
  ASSERT_EQ(h, 1);
  EXPECT_EQ(PortTable[h].Buffer, nullptr);
  EXPECT_EQ(PortTable[h].PicMaskBit, 0);
  EXPECT_EQ(inb(kCom1 + 1), 0x05);  // IER as found
  EXPECT_EQ(inb(kCom1 + 4), 0x03);  // OUT2 cleared, nothing else changed
  EXPECT_EQ(GetVector(0x0C), &DummyVector);
  EXPECT_EQ(inb(0x21), mask);
  EXPECT_FALSE(PortCharReady(h));
}

// Reports less memory than the 40000 bytes asked for, so the ring must be cut to 5000.
uint32_t SmallHeap() { return 5000; }

// The first two fields go into the open, the last two are what the record must show. A null probe
// leaves only the fixed ceiling of 32767 to cut the request.
struct BufferCase {
  uint16_t requested;
  PortHeapProbe probe;
  uint16_t size;
  uint16_t high_water;
};

class SerialBufferTest : public machine_test::SerialFixture,
                         public ::testing::WithParamInterface<BufferCase> {};

TEST_P(SerialBufferTest, BufferIsCutAndHighWaterSet) {
  AttachPair(kCom1, 4);
  PortSetHeapProbe(GetParam().probe);
  uint16_t h = 0;
  PortOpen(kCom1, 4, GetParam().requested, h);
  ASSERT_EQ(h, 1);
  EXPECT_EQ(PortTable[h].BufferSize, GetParam().size);
  EXPECT_EQ(PortTable[h].HighWater, GetParam().high_water);
  EXPECT_NE(PortTable[h].Buffer, nullptr);
}

// The mark is nine tenths of the final size, rounded down: 4126 gives 3713 and 20 gives 18. The
// ring of 10 is the exception, with its mark at the full 10 instead of 9. The mark follows the cut
// size, not the request: 40000 cut to 5000 gives 4500.
INSTANTIATE_TEST_SUITE_P(Sizes, SerialBufferTest,
                         ::testing::Values(BufferCase{40000, nullptr, 32767, 29490},
                                           BufferCase{40000, &SmallHeap, 5000, 4500},
                                           BufferCase{4126, nullptr, 4126, 3713},
                                           BufferCase{10, nullptr, 10, 10},
                                           BufferCase{20, nullptr, 20, 18}));

TEST_F(SerialPortTest, OpenProgramsTheUartAndTheController) {
  PairLine* far = AttachPair(kCom1, 4);
  outb(kCom1 + 4, 0x01);  // DTR up, RTS down, OUT2 down
  // Masks IRQ 4 beforehand, so the clear bit checked below can only come from the open.
  outb(0x21, inb(0x21) | 0x10);
  SetVector(0x0C, &DummyVector);
  uint16_t h = Open(kCom1, 4, 4126);
  ASSERT_EQ(h, 1);
  const PortRecord& r = PortTable[h];
  EXPECT_EQ(r.HasFifo, 1);
  // Bits 6 and 7 of the interrupt identification register both read 1 when a 16550A has its FIFO
  // switched on.
  EXPECT_EQ(inb(kCom1 + 2) & 0xC0, 0xC0);
  EXPECT_EQ(inb(kCom1 + 1), 0x01);
  EXPECT_EQ(inb(kCom1 + 4), 0x0B);  // RTS and OUT2 added to DTR
  EXPECT_TRUE(far->FarRts());
  EXPECT_EQ(GetVector(0x0C), r.Handler);
  // The old vector and the old MCR are kept in the record because closing the port has to put them
  // back.
  EXPECT_EQ(r.SavedVector, &DummyVector);
  EXPECT_EQ(inb(0x21) & 0x10, 0);
  EXPECT_EQ(r.PicMaskBit, 0x10);
  EXPECT_EQ(r.SavedMcr, 0x01);
  EXPECT_EQ(r.FlowOn, 1);
  EXPECT_EQ(r.FlowBits, 2);
  // Interrupts must be enabled again once the open returns, or nothing would ever be received.
  EXPECT_TRUE(InterruptFlag());
}

TEST_F(SerialPortTest, FifoDetectionFollowsTheChip) {
  const UartChip chips[] = {UartChip::Ns8250, UartChip::Ns16450, UartChip::Ns16550,
                            UartChip::Ns16550A};
  const uint8_t expected[] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    uint16_t base = static_cast<uint16_t>(0x200 + 8 * i);
    AttachPair(base, 0, chips[i]);
    uint16_t h = Open(base, 0, 100);
    ASSERT_NE(h, 0);
    EXPECT_EQ(PortTable[h].HasFifo, expected[i]) << i;
  }
}

// The first four fields are the arguments of PortSetLine; divisor and lcr are what the chip must
// then hold.
struct LineCase {
  uint32_t rate;
  uint8_t parity, stop_bits, data_bits;
  uint16_t divisor;
  uint8_t lcr;
};

class SerialLineTest : public machine_test::SerialFixture,
                       public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialLineTest, DivisorAndLineControl) {
  PairLine* far = AttachPair(kCom1, 4);
  uint16_t h = 0;
  PortOpen(kCom1, 4, 100, h);
  const LineCase& c = GetParam();
  PortSetLine(h, c.rate, c.parity, c.stop_bits, c.data_bits);
  ExpectResult(true, 0);
  EXPECT_EQ(inb(kCom1 + 3), c.lcr);
  // Bit 7 of the line control register turns offsets 0 and 1 into the divisor latch, so one word
  // read gets the whole divisor. It has to be cleared again before the data and interrupt enable
  // registers can be reached.
  outb(kCom1 + 3, c.lcr | 0x80);
  EXPECT_EQ(inw(kCom1), c.divisor);
  outb(kCom1 + 3, c.lcr);
  EXPECT_EQ(far->FarRate(), 115200u / c.divisor);
  EXPECT_EQ(far->FarLcr(), c.lcr);
  EXPECT_EQ(PortGetRate(h), 115200u / c.divisor);
}

// The divisor is 115200 / rate, so 2400 gives 48. In lcr, data bits less 5 fill bits 0 and 1, two
// stop bits add 0x04, and parity 1 to 4 adds 0x18, 0x08, 0x28 or 0x38. For 9600, 3, 2, 7 that is
// 0x02 + 0x04 + 0x28 = 0x2E. Parity 9 is outside the range and counts as none, which leaves 0x07.
INSTANTIATE_TEST_SUITE_P(Settings, SerialLineTest,
                         ::testing::Values(LineCase{38400, 0, 1, 8, 3, 0x03},
                                           LineCase{115200, 0, 1, 8, 1, 0x03},
                                           LineCase{9600, 3, 2, 7, 12, 0x2E},
                                           LineCase{2400, 1, 1, 8, 48, 0x1B},
                                           LineCase{300, 2, 1, 5, 384, 0x08},
                                           LineCase{19200, 4, 2, 6, 6, 0x3D},
                                           LineCase{57600, 9, 2, 8, 2, 0x07}));

TEST_F(SerialPortTest, GetRateOfAZeroDivisorAndOfAClosedPort) {
  AttachPair(kCom1, 4);
  uint16_t h = Open(kCom1, 4, 100);
  outb(kCom1 + 3, 0x83);
  // Dividing 115200 by this divisor is impossible, so PortGetRate answers 75 and still reports
  // success. A closed or bad handle gives 75 too; only the result code tells the cases apart.
  outw(kCom1, 0);
  outb(kCom1 + 3, 0x03);
  EXPECT_EQ(PortGetRate(h), 75u);
  ExpectResult(true, 0);
  EXPECT_EQ(inb(kCom1 + 3), 0x03);  // DLAB clear again
  EXPECT_EQ(PortGetRate(2), 75u);
  ExpectResult(false, kPortNotOpen);
  EXPECT_EQ(PortGetRate(9), 75u);
  ExpectResult(false, kPortBadHandle);
}

// IRQs 0 to 7 use mask port 0x21 and vector 0x08 + irq; 8 to 15 use 0xA1 and 0x70 + irq - 8. IRQ
// 10 therefore has bit 1 << 2 = 0x04 and vector 0x72.
struct MaskCase {
  int irq;
  uint16_t mask_port;
  uint8_t bit;
  uint8_t vector;
};

class SerialMaskTest : public machine_test::SerialFixture,
                       public ::testing::WithParamInterface<std::tuple<MaskCase, bool>> {};

TEST_P(SerialMaskTest, CloseRestoresTheMaskBitOnlyIfItWasMasked) {
  const MaskCase& c = std::get<0>(GetParam());
  bool masked_before = std::get<1>(GetParam());
  AttachPair(kCom2, c.irq);
  // IER and MCR get unusual values here so that the checks after the close can tell a true restore
  // from a default.
  outb(kCom2 + 1, 0x0A);
  outb(kCom2 + 4, 0x11);
  // All other IRQs are masked, so any change the driver makes outside its own bit would show.
  uint8_t before = masked_before ? 0xFF : static_cast<uint8_t>(0xFF & ~c.bit);
  outb(c.mask_port, before);
  SetVector(c.vector, &DummyVector);
  uint16_t h = Open(kCom2, static_cast<uint16_t>(c.irq), 100);
  ASSERT_EQ(h, 1);
  EXPECT_EQ(inb(c.mask_port), static_cast<uint8_t>(0xFF & ~c.bit));
  EXPECT_EQ(GetVector(c.vector), PortTable[1].Handler);
  // Another part of the system masks a different IRQ meanwhile: kept.
  outb(c.mask_port, inb(c.mask_port) & 0x7F);
  PortClose(h);
  // Bit 7 was cleared while the port was open and must stay clear, so the close may touch only its
  // own bit and not write back a whole saved mask. For IRQ 3 the result is 0x7F if it was masked
  // before and 0x77 if not.
  uint8_t expected = static_cast<uint8_t>((masked_before ? 0xFF : 0xFF & ~c.bit) & 0x7F);
  EXPECT_EQ(inb(c.mask_port), expected);
  EXPECT_EQ(GetVector(c.vector), &DummyVector);
  EXPECT_EQ(inb(kCom2 + 1), 0x0A);
  EXPECT_EQ(inb(kCom2 + 4), 0x11);
  EXPECT_FALSE(PortTable[1].IsOpen);
  EXPECT_EQ(PortTable[1].Buffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Irqs, SerialMaskTest,
                         ::testing::Combine(::testing::Values(MaskCase{3, 0x21, 0x08, 0x0B},
                                                              MaskCase{5, 0x21, 0x20, 0x0D},
                                                              MaskCase{10, 0xA1, 0x04, 0x72},
                                                              MaskCase{11, 0xA1, 0x08, 0x73}),
                                            ::testing::Bool()));

TEST_F(SerialPortTest, CloseOfAClosedRecordAndResultsOfASuccessfulClose) {
  AttachPair(kCom1, 4);
  PortClose(1);
  ExpectResult(false, kPortNotOpen);
  PortClose(0);
  ExpectResult(false, kPortBadHandle);
  uint16_t h = Open(kCom1, 4, 100);
  PortClose(9);
  PortClose(h);  // success leaves the last result alone
  ExpectResult(false, kPortBadHandle);
}

// The handler installed before the driver's: it reports what the driver
// left behind, then the process ends.
void ReportState() {
  // Goes to stderr because the death test matches its pattern against what the child process
  // writes there.
  std::fprintf(stderr, "mask=%02X vector=%s ier=%02X mcr=%02X open=%d code=%d\n", inb(0x21),
               GetVector(0x0B) == &DummyVector ? "old" : "ours", inb(kCom2 + 1), inb(kCom2 + 4),
               PortTable[1].IsOpen, ExitCode);
}

TEST_F(SerialPortTest, ExitAfterARunTimeErrorPutsEverythingBack) {
  // The block runs in a child process, since Halt ends the program. ReportState is installed
  // before PortInit, so the driver's exit handler runs first, closes the port and hands over; the
  // report then shows the restored state. Opening clears bit 3 of the mask, and the close brings
  // 0xF8 back.
  EXPECT_EXIT(
      {
        ExitProc = &ReportState;
        PortInit();
        AttachPair(kCom2, 3);
        outb(kCom2 + 1, 0x00);
        outb(kCom2 + 4, 0x01);
        outb(0x21, 0xF8 | 0x08);  // IRQ 3 masked before
        SetVector(0x0B, &DummyVector);
        uint16_t h = 0;
        PortOpen(kCom2, 3, 4126, h);
        PortSetLine(h, 38400, 0, 1, 8);
        PortLowerDTR(h, false);
        ErrorAddr = reinterpret_cast<void*>(0x1234);  // a run-time error ends the run
        Halt(204);
      },
      ::testing::ExitedWithCode(204), "mask=F8 vector=old ier=00 mcr=01 open=0 code=204");
}

TEST_F(SerialPortTest, ExitHandlerClosesEveryOpenRecordThenHandsOver) {
  // Static, because a lambda without captures can use it and still convert to a plain function
  // pointer. It is set to 0 separately so that a repeated run of the test starts afresh.
  static int previous_calls;
  previous_calls = 0;
  ExitProc = [] { ++previous_calls; };
  PortInit();
  PortInit();  // a second start-up does not chain the driver to itself
  AttachPair(kCom1, 4);
  AttachPair(kCom2, 3);
  uint16_t a = Open(kCom1, 4, 100);
  uint16_t b = Open(kCom2, 3, 100);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  // ExitProc is cleared before each call, so the loop goes on only if the handler put an earlier
  // one back. A driver chained to itself would never let it end.
  while (ExitProc != nullptr) {  // what Halt does
    ExitHandler handler = ExitProc;
    ExitProc = nullptr;
    handler();
  }
  EXPECT_EQ(previous_calls, 1);
  EXPECT_FALSE(PortTable[1].IsOpen);
  EXPECT_FALSE(PortTable[2].IsOpen);
  EXPECT_EQ(inb(kCom1 + 4), 0x03);
}

TEST_F(SerialPortTest, ModemLinesByHandLeaveFlowStateAlone) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 38400, &far);
  PortLowerDTR(h, true);
  EXPECT_FALSE(far->FarDtr());
  // 0x0B without the DTR bit 0x01; RTS and OUT2 stay up.
  EXPECT_EQ(inb(kCom1 + 4), 0x0A);
  PortLowerRTS(h, true);
  EXPECT_FALSE(far->FarRts());
  // FlowOn records a hold by receive flow control, not the state of the RTS line, so lowering RTS
  // by hand leaves it at 1.
  EXPECT_EQ(PortTable[h].FlowOn, 1);
  PortLowerDTR(h, false);
  PortLowerRTS(h, false);
  EXPECT_EQ(inb(kCom1 + 4), 0x0B);
  EXPECT_TRUE(far->FarDtr() && far->FarRts());
  PortLowerRTS(5, true);
  ExpectResult(false, kPortNotOpen);
}

TEST_F(SerialPortTest, StatusQueries) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 38400, &far);
  EXPECT_TRUE(PortCTS(h));
  EXPECT_TRUE(PortCarrier(h));
  // Only carrier drops. CTS must still read true, which shows that each query tests its own modem
  // status bit.
  far->SetCarrier(false);
  EXPECT_FALSE(PortCarrier(h));
  EXPECT_TRUE(PortCTS(h));
  EXPECT_FALSE(PortCTS(4));  // valid but closed: false with success
  ExpectResult(true, 0);
  EXPECT_FALSE(PortCarrier(4));
  ExpectResult(true, 0);
  EXPECT_FALSE(PortCarrier(0));
  ExpectResult(false, kPortBadHandle);
}

TEST_F(SerialPortTest, TxReadyWaitsForCtsWhenTheMaskAsksForIt) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 38400, &far);
  EXPECT_TRUE(PortTxReady(h));
  far->SetCts(false);
  EXPECT_EQ(inb(kCom1 + 5) & 0x20, 0x20);  // transmitter empty all the same
  EXPECT_FALSE(PortTxReady(h));
  EXPECT_FALSE(PortCTS(h));
  // With no modem line in the mask, an empty transmitter is enough, even though CTS is still low.
  PortSetReadyMask(h, 0);
  EXPECT_TRUE(PortTxReady(h));
  PortSetReadyMask(h, 16);
  far->SetCts(true);
  EXPECT_TRUE(PortTxReady(h));
  EXPECT_FALSE(PortTxReady(3));
  ExpectResult(false, kPortNotOpen);
}

TEST_F(SerialPortTest, ReadyMaskAndFlowBitsCheckOnlyTheHandle) {
  PortSetReadyMask(9, 16);
  ExpectResult(false, kPortBadHandle);
  PortSetReadyMask(2, 16);  // closed: stored all the same
  ExpectResult(true, 0);
  EXPECT_EQ(PortTable[2].ReadyMask, 16);
  PortSetFlowBits(2, 258);  // reduced modulo 255
  EXPECT_EQ(PortTable[2].FlowBits, 3);
  // 255 modulo 255 is 0, so asking for all eight bits stores a mask that waits for no line; 254 is
  // the largest value that can be stored.
  PortSetReadyMask(2, 255);
  EXPECT_EQ(PortTable[2].ReadyMask, 0);
}

TEST_F(SerialPortTest, WrittenBytesReachTheFarEnd) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 38400, &far);
  for (char c : std::string("TARVEX")) PortWriteByte(h, static_cast<uint8_t>(c));
  // Counted as the port accepts them, before the far end has been asked for anything.
  EXPECT_EQ(PortTable[h].BytesWritten, 6);
  for (int i = 0; i < 20; ++i) BiosTicks();  // the program waits a little
  EXPECT_EQ(far->TakeReceived(), "TARVEX");
  PortWriteByte(0, 'x');
  ExpectResult(false, kPortBadHandle);
}

TEST_F(SerialPortTest, ARunOfBytesGoesOutUntilTheTransmitterHolds) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 38400, &far, 64);
  std::string bytes;
  // Steps of 7 run through all 256 byte values before repeating, so a lost, doubled or swapped
  // byte shows in the final comparison.
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // May take only part of the run. The return value is the count accepted, and the caller has to
  // go on from data + first.
  uint16_t first = PortWriteBytes(h, data, 10000);
  ExpectResult(true, 0);
  EXPECT_GE(first, 128);  // the transmitter's floor
  EXPECT_LE(first, 4096);
  EXPECT_FALSE(PortTxReady(h));
  EXPECT_EQ(PortWriteBytes(h, data + first, 10000 - first), 0);  // held: no wait, nothing taken
  EXPECT_EQ(PortTable[h].BytesWritten, first);
  std::string got;
  size_t sent = first;
  // Each turn empties the far end, offers the rest and lets time pass. The turn limit makes a
  // stalled line fail the comparison instead of hanging the test.
  for (int i = 0; i < 100000 && got.size() < bytes.size(); ++i) {
    got += far->TakeReceived();
    if (sent < bytes.size()) sent += PortWriteBytes(h, data + sent, static_cast<uint16_t>(bytes.size() - sent));
    BiosTicks();
  }
  EXPECT_EQ(got, bytes);
  // CTS low: the port is not ready, the run takes nothing.
  far->SetCts(false);
  for (int i = 0; i < 20; ++i) BiosTicks();
  EXPECT_EQ(PortWriteBytes(h, data, 10), 0);
  EXPECT_EQ(PortWriteBytes(0, data, 10), 0);
  ExpectResult(false, kPortBadHandle);
}

struct BreakCase {
  uint64_t start_us;  // local time of day
  uint32_t rate;
  uint32_t ticks;  // duration
};

class SerialBreakTest : public machine_test::SerialFixture,
                        public ::testing::WithParamInterface<BreakCase> {};

TEST_P(SerialBreakTest, BreakLastsItsTicksAlsoAcrossMidnight) {
  const BreakCase& c = GetParam();
  UseVirtualClock(c.start_us);
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 38400, &far);
  if (c.rate != 38400) {  // a rate below 300 needs its divisor set by hand
    outb(kCom1 + 3, 0x83);
    // 115200 / 150 is 768, and 115200 / 110 is cut to 1047.
    outw(kCom1, static_cast<uint16_t>(115200 / c.rate));
    outb(kCom1 + 3, 0x03);
  }
  bool on_during = false;
  // PortSendBreak returns only when the break is over, so the line has to be sampled from the
  // clock hook while the call waits.
  SetVirtualClockHook([&] { on_during = on_during || far->FarBreak(); });
  uint64_t before = ClockMicros();
  PortSendBreak(h);
  uint64_t took = ClockMicros() - before;
  // The hook holds references to locals of this test and must not outlive them.
  SetVirtualClockHook(nullptr);
  ExpectResult(true, 0);
  EXPECT_TRUE(on_during);
  EXPECT_FALSE(far->FarBreak());
  EXPECT_EQ(far->FarBreaks(), 1);
  EXPECT_EQ(inb(kCom1 + 3), 0x03);
  // At least the duration and less than one tick more (a tick is ~54.9 ms),
  // allowing the BIOS count's short last tick of the day.
  EXPECT_GE(took, (c.ticks - 1) * 54925ull);
  // The wait counts tick boundaries and may start in the middle of a tick, hence one tick of slack
  // each way. For 3 ticks the limits are 109850 and 349700 microseconds.
  EXPECT_LE(took, (c.ticks + 1) * 54925ull + 130000);
}

constexpr uint64_t kDayUs = 86400ull * 1000000;

// Slower rates need longer breaks: 1 tick at 38400, 3 at 150 and 5 at 110. A start 30000
// microseconds before midnight is less than one tick away, so the day ends during the wait. From
// 160000 before it, five ticks, about 275000, also run past midnight.
INSTANTIATE_TEST_SUITE_P(
    Durations, SerialBreakTest,
    ::testing::Values(BreakCase{machine_test::kMorningUs, 38400, 1},
                      BreakCase{machine_test::kMorningUs, 150, 3},  // divisor 768
                      BreakCase{kDayUs - 30000, 38400, 1},          // the count wraps meanwhile
                      BreakCase{kDayUs - 100000, 38400, 1}, BreakCase{kDayUs - 160000, 110, 5}));

}  // namespace
