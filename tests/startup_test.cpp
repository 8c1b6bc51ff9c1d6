// Start-up and shutdown: the help screen, the extra-information window,
// StartUp on a port bound to a recording line, and ShutDown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "config/port_settings.h"
#include "control/startup.h"
#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/video.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/run_values.h"
#include "support/control_support.h"
#include "support/e2e.h"

using control_test::AnyScreenContains;
using control_test::AnyScreenHasAt;
using control_test::ExitScreen;
using control_test::ReadArtifact;
using control_test::RecordingLine;
using control_test::ScratchDir;
using control_test::SetArgs;
using e2e::ReadFile;

namespace {

// Key words follow the BIOS layout, scan code in the high byte and ASCII in the low one: 0x1C0D is
// scan code 0x1C with carriage return 0x0D.
constexpr uint16_t kEnter = 0x1C0D;
constexpr uint16_t kEscape = 0x011B;
constexpr uint16_t kLetterA = 0x1E61;

bool Has(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

// Fixture for runs that end the process. StartUp and ShutDown run inside EXPECT_EXIT, in a child
// whose memory is lost to the test, so results come back through artifacts, the dumped screens,
// files in the scratch home and the exit code.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_test::ResetProgramControl();
    control_test::ClearArtifact("line");
    ResetPortSettings();
    // The path ends in a slash, which is cut off here, so TSE names the home directory without
    // one.
    setenv("TSE", home.path.substr(0, home.path.size() - 1).c_str(), 1);
    unsetenv("TRLOG");
    setenv("TARVEX_SCREEN", "none", 1);
    // A host line binding inherited from the caller's shell would otherwise decide how a port is
    // opened. The test that wants one sets it after this point.
    for (int n = 1; n <= 8; ++n) unsetenv(("TARVEX_COM" + std::to_string(n)).c_str());
    // Start-up refuses to go on unless this file is in the home directory and executable, hence
    // the mode 0755.
    home.Write(kProgramFileName, "program", 0755);
  }
  // The extra lines go after the defaults, so a key given there appears twice in the file:
  // BASE_ADDRESS=N first and, say, BASE_ADDRESS=$3E8 later. The override test relies on the later
  // line winning.
  void WriteConfig(const std::string& digit, const std::vector<std::string>& extra = {}) {
    std::string text =
        "#\r\nCTL_VERSION=TV100493\r\nRBUFF=0\r\nLCK=0\r\nTBDSK=0\r\nDOS_VER=1\r\nUFB=0\r\n"
        "BIOS=FALSE\r\nDTR_OFF=0\r\nHEADER_RETRY_COUNTER=12\r\nUSE_BBS_START_MODE=OFF\r\n"
        "DOWNLOAD_PATH=NON\r\nCALC_THROUGHPUT=E\r\nUSER_BLKSIZE_DEF=0\r\n"
        "BASE_ADDRESS=N\r\nIRQ_LINE=N\r\n";
    for (const auto& line : extra) text += line + "\r\n";
    home.Write("TARVEX" + digit + ".PRM", text);
  }
  // Runs StartUp in a child; code 77 means it returned to the entry.
  void RunStartUp(int code) {
    // The child appends to this artifact, and some tests call RunStartUp several times and compare
    // the whole text, so a line left from the previous run would break the comparison. The "line"
    // artifact is not cleared here and gathers events over all runs of a test.
    control_test::ClearArtifact("port");
    EXPECT_EXIT(
        {
          control_test::DumpScreenAtExit();
          StartUp();
          const PortRecord& port = PortTable[::Run.PortHandle];
          control_test::AppendArtifact(
              "port", "handle " + std::to_string(::Run.PortHandle) + " open " +
                          std::to_string(port.IsOpen) + " flow " + std::to_string(port.FlowBits) +
                          " ready " + std::to_string(port.ReadyMask) + " rate " +
                          std::to_string(::Run.TransferRate));
          platform::Halt(77);
        },
        ::testing::ExitedWithCode(code), "");
  }
  ScratchDir home{"home"};
  RecordingLine::Record line;
};

TEST_F(StartUpTest, HelpScreenWindowAndBottomLine) {
  DrawHelpScreen();
  const std::string screen = platform::ScreenText();
  // Box characters take three bytes each in UTF-8, so nine bytes are the first three cells.
  EXPECT_EQ(platform::ScreenRow(1).substr(0, 9), "╒══");
  EXPECT_TRUE(Has(platform::ScreenRow(1), "═ How to get HELP ═")) << screen;
  EXPECT_TRUE(Has(platform::ScreenRow(6), "│ Use \"T_HELP\" for more information."));
  EXPECT_TRUE(Has(platform::ScreenRow(8), "╘═══"));
  // 31 cells of text and shading, 48 more shaded cells and one blank make the 80 columns, so
  // column 80 stays unshaded.
  EXPECT_EQ(platform::ScreenRow(25),
            "▒▒▒▒▒ Press [ Return ] to Exit " + std::string() + [] {
              std::string s;
              for (int i = 0; i < 48; ++i) s += "▒";
              return s;
            }() + " ");
  // Arguments are row and column. The high half of an attribute is the background and the low half
  // the foreground: 0x1F is white (15) on blue (1).
  EXPECT_EQ(platform::ScreenAttribute(1, 1), 0x0F);   // frame white on black
  EXPECT_EQ(platform::ScreenAttribute(1, 32), 0x0E);  // title yellow on black
  EXPECT_EQ(platform::ScreenAttribute(6, 3), 0x1F);   // text white on blue
  EXPECT_EQ(platform::ScreenAttribute(25, 1), 0x70);  // bottom line black on light grey
  EXPECT_EQ(platform::ScreenAttribute(25, 79), 0x70);
  // Row sizes are in bytes: 80 cells of at most three bytes each.
  for (int row = 2; row <= 7; ++row) EXPECT_LE(platform::ScreenRow(row).size(), 80u * 3);
}

// The wait has to swallow the first three keys, among them an extended key with a zero ASCII byte,
// and stop at Enter. The last A must still be queued afterwards, which shows that nothing beyond
// Enter was read.
TEST_F(StartUpTest, OnlyEnterEndsTheHelpScreenWait) {
  for (uint16_t key : {kLetterA, kEscape, uint16_t{0x3B00}, kEnter, kLetterA}) {
    platform::PushKey(key);
  }
  WaitForEnter();
  ASSERT_TRUE(platform::KeyPressed());
  EXPECT_EQ(platform::ReadKey(), kLetterA);
}

TEST_F(StartUpTest, NoParametersShowTheHelpScreenAndEndWithZero) {
  SetArgs({});
  // Queued before the run, so the child finds it waiting and the help screen ends at once. Exit
  // code 0 rather than 77 shows that StartUp ended the program itself.
  platform::PushKey(kEnter);
  RunStartUp(0);
  const std::string last = ExitScreen();
  EXPECT_TRUE(Has(last, "║ Tarvex: DOS Error Level = 0 ║")) << last;
  EXPECT_TRUE(AnyScreenContains("Use \"T_HELP\" for more information."));
}

TEST_F(StartUpTest, ExtraInformationWindow) {
  ShowExtraInformation(Cp("  Receive Mode │ R │ Port 2"));
  // 0xD5 and 0xBE are the CP437 corners ╒ and ╛, so the window spans rows 3 to 6 and columns 4 to
  // 76. The attribute checks below cover the corners of its inside, light grey on blue.
  EXPECT_EQ(platform::ScreenChar(3, 4), 0xD5);
  EXPECT_EQ(platform::ScreenChar(6, 76), 0xBE);
  EXPECT_NE(platform::ScreenRow(3).find("  Extra Information  "), std::string::npos);
  EXPECT_NE(platform::ScreenRow(4).find("  Receive Mode │ R │ Port 2"), std::string::npos);
  EXPECT_EQ(platform::ScreenAttribute(4, 5), 0x17);
  EXPECT_EQ(platform::ScreenAttribute(4, 75), 0x17);
  EXPECT_EQ(platform::ScreenAttribute(5, 5), 0x17);
  EXPECT_EQ(platform::ScreenAttribute(5, 75), 0x17);
  EXPECT_EQ(platform::ScreenChar(5, 40), ' ');
}

TEST_F(StartUpTest, ReceiveRunOpensAndProgramsThePort) {
  WriteConfig("2");
  // The usual COM2 resources, address 0x2F8 and IRQ 3. The screen shows the address in decimal,
  // hence Address-760 below.
  control_test::AttachRecordingUart(0x2F8, 3, &line);
  SetArgs({"R", "-P2", "-B38400", "/tmp/in/"});
  RunStartUp(77);
  const std::string events = ReadArtifact("line");
  // Line control value 3 means eight data bits, no parity and one stop bit.
  EXPECT_NE(events.find("rate 38400 lcr 3"), std::string::npos) << events;
  EXPECT_NE(events.find("dtr 1 rts 1"), std::string::npos) << events;
  EXPECT_EQ(ReadArtifact("port"), "handle 1 open 1 flow 2 ready 16 rate 38400\n");
  const std::string screen = ExitScreen();
  EXPECT_TRUE(Has(screen, " Transfer Status Window ")) << screen;
  EXPECT_TRUE(Has(screen, "  Extra Information  "));
  EXPECT_TRUE(Has(screen, "  Receive Mode "));
  EXPECT_TRUE(Has(screen, " Address-760 "));
  EXPECT_TRUE(Has(screen, " IRQ Line-3 "));
  EXPECT_TRUE(Has(screen, " Wait for Inbound Sync state.  "));
}

// Covers zero, text that is no number, and 74, the value just under the limit. In each run the
// reported rate must come from the divisor already in the UART: 115200 / 6 = 19200.
TEST_F(StartUpTest, RateBelow75KeepsTheRateTheUartHas) {
  WriteConfig("2");
  control_test::AttachRecordingUart(0x2F8, 3, &line);
  // The UART was left at 19200 bit/s (divisor 6).
  platform::outb(0x2FB, 0x83);
  // Bit 7 of the line control register, set by the 0x83 above, turns the first two ports into the
  // low and high divisor bytes. Writing 0x03 afterwards clears that bit again; left set, later
  // accesses to 0x2F8 would reach the divisor instead of the data register.
  platform::outb(0x2F8, 6);
  platform::outb(0x2F9, 0);
  platform::outb(0x2FB, 0x03);
  for (const char* rate : {"-B0", "-Bfast", "-B74"}) {
    SetArgs({"R", "-P2", rate});
    RunStartUp(77);
    EXPECT_EQ(ReadArtifact("port"), "handle 1 open 1 flow 2 ready 16 rate 19200\n") << rate;
  }
}

TEST_F(StartUpTest, AddressAndIrqOverridesChangeThePortTable) {
  WriteConfig("2", {"BASE_ADDRESS=$3E8", "IRQ_LINE=5"});
  // The UART sits only at the overriding address, so the open succeeds only if the configured
  // values reached the port table. $3E8 is hexadecimal and shows up as 1000 on the screen.
  control_test::AttachRecordingUart(0x3E8, 5, &line);
  SetArgs({"S", "-P2", "-B9600", "A.ZIP"});
  RunStartUp(77);
  EXPECT_NE(ReadArtifact("line").find("rate 9600 lcr 3"), std::string::npos);
  const std::string screen = ExitScreen();
  EXPECT_TRUE(Has(screen, "  Transmit Mode ")) << screen;
  EXPECT_TRUE(Has(screen, " Address-1000 "));
  EXPECT_TRUE(Has(screen, " IRQ Line-5 "));
}

TEST_F(StartUpTest, ConfigurationWithoutAddressKeysUsesTheDefaults) {
  // Written by hand because WriteConfig would include BASE_ADDRESS and IRQ_LINE. Port 2 must then
  // fall back to 0x2F8, shown as 760.
  home.Write("TARVEX2.PRM", "CTL_VERSION=TV100493\r\nLCK=0\r\n");
  control_test::AttachRecordingUart(0x2F8, 3, &line);
  SetArgs({"R", "-P2", "-B2400"});
  RunStartUp(77);
  EXPECT_TRUE(Has(ExitScreen(), " Address-760 "));
}

// A port that cannot be opened is a failure, with a message naming the port.
TEST_F(StartUpTest, PortThatCannotBeOpenedEndsWithTheNotFoundBox) {
  struct Case {
    const char* digit;
    bool uart;
  };
  for (const Case c : {Case{"2", false}, Case{"0", false}}) {
    // The configuration must exist, or the run would already end at the missing file and never
    // reach the open. No UART is attached for either digit.
    WriteConfig(c.digit);
    SetArgs({"R", std::string("-P") + c.digit, "-B2400"});
    RunStartUp(1);
    const std::string screen = ExitScreen();
    EXPECT_TRUE(Has(screen, "Tarvex: Communication Port NOT found !")) << screen;
    EXPECT_TRUE(Has(screen, std::string("COM") + c.digit)) << screen;
    EXPECT_TRUE(Has(screen, "Tarvex: DOS Error Level = 1"));
  }
}

TEST_F(StartUpTest, HostLineThatCannotBeBoundEndsWithABox) {
  WriteConfig("2");
  // Set after the fixture cleared the bindings. The scheme is unknown, so binding fails, and the
  // box must name the variable at fault.
  setenv("TARVEX_COM2", "carrier-pigeon:1", 1);
  SetArgs({"R", "-P2", "-B2400"});
  RunStartUp(1);
  unsetenv("TARVEX_COM2");
  const std::string screen = ExitScreen();
  EXPECT_TRUE(Has(screen, " Host Line Error ")) << screen;
  EXPECT_TRUE(Has(screen, "TARVEX_COM2")) << screen;
  EXPECT_TRUE(Has(screen, "Tarvex: DOS Error Level = 1"));
}

TEST_F(StartUpTest, PortNumberAboveEightEndsWithErrorLevelOne) {
  // With a configuration file for port 9 present, the failure cannot be put down to a missing
  // file.
  WriteConfig("9");
  SetArgs({"R", "-P9", "-B2400"});
  RunStartUp(1);
  EXPECT_TRUE(Has(ExitScreen(), "Tarvex: DOS Error Level = 1"));
}

TEST_F(StartUpTest, ProgramFileMissingFromTheHomeDirectory) {
  // The UART is needed for the middle run, which must get through start-up and reach code 77;
  // without it the open would fail with code 1 as well.
  control_test::AttachRecordingUart(0x2F8, 3, &line);
  std::remove((home.path + kProgramFileName).c_str());
  WriteConfig("2");
  SetArgs({"R", "-P2", "-B2400"});
  RunStartUp(1);
  std::string screen = ExitScreen();
  EXPECT_TRUE(Has(screen, "  -) TARVEX.EXE (- NOT found in the TSE Environment!  ")) << screen;
  EXPECT_TRUE(Has(screen, " Tarvex Security Environment Error "));
  // An installed program need not be writable, but it must be executable.
  home.Write(kProgramFileName, "program", 0555);
  RunStartUp(77);
  home.Write(kProgramFileName, "program", 0644);
  RunStartUp(1);
  screen = ExitScreen();
  EXPECT_TRUE(Has(screen, "  -) TARVEX.EXE (- NOT found in the TSE Environment!  ")) << screen;
}

TEST_F(StartUpTest, HeadlessPortWithoutConfigurationFailsAndWritesNothing) {
  // Nobody can answer the setup: the caller must not see a success.
  SetArgs({"R", "-P3", "-B2400"});
  RunStartUp(1);
  // The file must still be absent after the run: a setup that went ahead with defaults would have
  // left one.
  EXPECT_EQ(access((home.path + "TARVEX3.PRM").c_str(), F_OK), -1);
  const std::string screen = ExitScreen();
  EXPECT_TRUE(Has(screen, "Tarvex: DOS Error Level = 1")) << screen;
  EXPECT_TRUE(Has(screen, " Tarvex Setup ")) << screen;
  EXPECT_TRUE(Has(screen, "TARVEX3.PRM not found: run tarvex SETUP3 first")) << screen;
}

TEST_F(StartUpTest, ExitInformationIsWrittenWhenThePortIsMissing) {
  WriteConfig("2");
  SetArgs({"R", "-P2", "-B2400"});
  // RunStartUp is not used because ModuleStartUp has to run first in the same child. No UART is
  // attached, so StartUp ends with code 1, and the file it leaves on disk outlasts the child.
  EXPECT_EXIT(
      {
        ModuleStartUp();
        StartUp();
        platform::Halt(77);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string info = ReadFile(home.path + "EXITCODE.INF");
  EXPECT_NE(info.find("ExitCode  = 1"), std::string::npos) << info;
}

// Shares the set-up, home directory and line record of the start-up tests; only the suite name
// differs.
class ShutDownTest : public StartUpTest {};

TEST_F(ShutDownTest, EndsWithTheTransferResult) {
  for (const bool ok : {true, false}) {
    for (const bool drop : {true, false}) {
      control_test::ResetProgramControl();
      // Each round needs a clean record: a "dtr 0 rts 1" left from a round that hangs up would
      // fail the next one, which expects none.
      control_test::ClearArtifact("line");
      control_test::AttachRecordingUart(0x2F8, 3, &line);
      // Opened in the test process, before the child starts, so ShutDown finds an open port under
      // Run.PortHandle.
      PortOpen(0x2F8, 3, 4126, ::Run.PortHandle);
      // False raises DTR, so that hanging up has a raised line to lower.
      PortLowerDTR(::Run.PortHandle, false);
      ::Run.TransferOk = ok;
      PortSettings.DropDtrAtEnd = drop;
      EXPECT_EXIT(
          {
            control_test::DumpScreenAtExit();
            ShutDown();
          },
          ::testing::ExitedWithCode(ok ? 0 : 1), "");
      EXPECT_TRUE(Has(ExitScreen(), ok ? "Tarvex: DOS Error Level = 0"
                                       : "Tarvex: DOS Error Level = 1"));
      // Read before the PortClose below, so that this process's own close adds nothing to the
      // events being checked.
      const std::string events = ReadArtifact("line");
      EXPECT_NE(events.find("break 1"), std::string::npos) << events;
      // Hanging up lowers DTR alone; the close then puts the old lines back.
      EXPECT_EQ(events.find("dtr 0 rts 1") != std::string::npos, drop) << events;
      // The child closed only its own copy of the port; this process still holds it open and must
      // release it before the next round opens it again.
      PortClose(::Run.PortHandle);
    }
  }
}

}  // namespace
