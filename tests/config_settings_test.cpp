// Reading TARVEXn.PRM: the key rules, the derived values and the second
// pass for the download path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "support/control_support.h"

namespace {

class ConfigSettingsTest : public ::testing::Test {
 protected:
  // Settings are global and a key that is absent from a file leaves its field alone, so start
  // values must be in place before each test.
  void SetUp() override {
    control_test::ResetProgramControl();
    ResetPortSettings();
  }

  // Writes the lines as a DOS text file (or with LF alone) and reads it.
  void ReadLines(const std::vector<std::string>& lines, const char* line_end = "\r\n") {
    std::string text;
    for (const std::string& line : lines) text += line + line_end;
    // ReadPortSettings takes its file from this global, so the name is set first. ReadDownloadPath
    // opens the same name again, which lets a test call it after ReadLines without further setup.
    ConfigFileName = dir.Write("TARVEX1.PRM", text);
    ReadPortSettings();
  }

  control_test::ScratchDir dir{"settings"};
};

// The expected value is compared as text, so one table can cover numbers, flags and characters.
// The read function looks at the global settings when called and must run after the file has been
// read.
struct KeyCase {
  std::vector<std::string> lines;
  std::function<std::string()> read;
  std::string expected;
};

std::string Number(long value) { return std::to_string(value); }

TEST_F(ConfigSettingsTest, KeyRulesTable) {
  // The ring is the requested size plus 30: 2048 gives 2078. A request of 0 stands for 4096 and
  // gives 4126, while a missing key or text that is no number leaves just 30. Requests wrap at
  // 65536, so 70000 becomes 4464 and gives 4494. The addition does not wrap: 65530 + 30 would be
  // 65560 and is held at 65535.
  const auto ring = [] { return Number(PortSettings.ReceiveBufferSize); };
  // Two characters of the value are used, so "150" reads as 15 and "-5" just fits. Zero and text
  // that is no number fall back to 10, but a negative count is kept as it is.
  const auto retries = [] { return Number(PortSettings.HeaderRetries); };
  const auto irq = [] { return PortSettings.IrqLineText; };
  // Four characters are kept: "$3F8" fits, while "$03F8" loses its last digit and becomes "$03F".
  const auto base = [] { return PortSettings.BaseAddressText; };
  const auto lck = [] { return PortSettings.LckText; };
  // The value must be exactly TRUE; lower case or a trailing blank reads as false.
  const auto bios = [] { return std::string(PortSettings.BiosScreenWrites ? "bios" : "direct"); };
  const auto version = [] { return PortSettings.ConfigVersion; };
  // C and B are accepted in upper case; other values, like a missing key, give E.
  const auto unit = [] { return std::string(1, PortSettings.ThroughputUnit); };
  const auto dtr = [] { return std::string(PortSettings.DropDtrAtEnd ? "drop" : "keep"); };
  const auto bbs = [] { return PortSettings.BbsStartMode; };
  // A key counts only in upper case at the very start of a line, so "# LCK=0", " LCK=0" and
  // "lck=0" change nothing. When a key is repeated, the last line wins. In the long RBUFF line the
  // key takes 6 characters and the zeros 73, so the 1 is character 80 and the 2 is cut off; the
  // value is 1 and the ring 31.
  const KeyCase cases[] = {
      {{"RBUFF=2048"}, ring, "2078"},
      {{"RBUFF=0"}, ring, "4126"},
      {{"LCK=0"}, ring, "30"},
      {{"RBUFF=lots"}, ring, "30"},
      {{"RBUFF=70000"}, ring, Number(70000 % 65536 + 30)},
      // A request near 64 KiB keeps the largest ring instead of wrapping round.
      {{"RBUFF=65530"}, ring, "65535"},
      {{"HEADER_RETRY_COUNTER=150"}, retries, "15"},
      {{"HEADER_RETRY_COUNTER=5"}, retries, "5"},
      {{"HEADER_RETRY_COUNTER=0"}, retries, "10"},
      {{"HEADER_RETRY_COUNTER=-5"}, retries, "-5"},
      {{"HEADER_RETRY_COUNTER=xx"}, retries, "10"},
      {{}, retries, "10"},
      {{"IRQ_LINE=10"}, irq, "1"},
      {{"IRQ_LINE=N"}, irq, "N"},
      {{"BASE_ADDRESS=$3F8"}, base, "$3F8"},
      {{"BASE_ADDRESS=$03F8"}, base, "$03F"},
      {{}, base, ""},
      {{"LCK=1152000"}, lck, "115200"},
      {{"LCK=57600"}, lck, "57600"},
      {{"BIOS=TRUE"}, bios, "bios"},
      {{"BIOS=true"}, bios, "direct"},
      {{"BIOS=FALSE"}, bios, "direct"},
      // Values are not trimmed: a blank after TRUE is part of the text.
      {{"BIOS=TRUE "}, bios, "direct"},
      {{"LCK=38400", "# LCK=0"}, lck, "38400"},
      {{"LCK=38400", " LCK=0"}, lck, "38400"},
      {{"LCK=38400", "lck=0"}, lck, "38400"},
      {{"LCK=38400", "LCK=0"}, lck, "0"},
      {{"LCK=0", "LCK=19200"}, lck, "19200"},
      {{"LCK=38400 "}, lck, "38400 "},
      {{"CTL_VERSION=TV100493X"}, version, "TV100493"},
      {{"CTL_VERSION=TV1004"}, version, "TV1004"},
      {{"CALC_THROUGHPUT=C"}, unit, "C"},
      {{"CALC_THROUGHPUT=B"}, unit, "B"},
      {{"CALC_THROUGHPUT=c"}, unit, "E"},
      {{"CALC_THROUGHPUT=x"}, unit, "E"},
      {{}, unit, "E"},
      {{"DTR_OFF=1"}, dtr, "drop"},
      {{"DTR_OFF=0"}, dtr, "keep"},
      {{"DTR_OFF=Y"}, dtr, "keep"},
      {{"USE_BBS_START_MODE=SE"}, bbs, "SE"},
      {{"USE_BBS_START_MODE=ONCE"}, bbs, "ONC"},
      // Only the first 80 characters of a line count.
      {{"RBUFF=" + std::string(73, '0') + "12"}, ring, "31"},
  };
  // The table runs with both line ends, because a carriage return left on a value would make
  // "TRUE" unequal to TRUE.
  for (const char* line_end : {"\r\n", "\n"}) {
    for (const KeyCase& c : cases) {
      // Without this a case that lacks a key, such as the empty file, would see the value of the
      // case before it.
      ResetPortSettings();
      ReadLines(c.lines, line_end);
      std::string shown;
      for (const std::string& line : c.lines) shown += "[" + line + "]";
      EXPECT_EQ(c.read(), c.expected) << shown << (line_end[0] == '\n' ? " LF" : " CR LF");
    }
  }
}

TEST_F(ConfigSettingsTest, AFileWrittenBySetupFillsEveryField) {
  ReadLines({"#", "CTL_VERSION=TV100493", "#", "RBUFF=1024", "LCK=57600", "TBDSK=1", "DOS_VER=0",
             "UFB=1", "BIOS=TRUE", "DTR_OFF=1", "HEADER_RETRY_COUNTER=12", "USE_BBS_START_MODE=ON",
             "DOWNLOAD_PATH=/srv/in", "CALC_THROUGHPUT=B", "USER_BLKSIZE_DEF=1024",
             "BASE_ADDRESS=$2E8", "IRQ_LINE=5"});
  EXPECT_EQ(PortSettings.ConfigVersion, "TV100493");
  // 1024 requested plus the fixed 30.
  EXPECT_EQ(PortSettings.ReceiveBufferSize, 1054);
  EXPECT_EQ(PortSettings.LckText, "57600");
  EXPECT_EQ(PortSettings.DosVerText, "0");
  EXPECT_EQ(PortSettings.UfbText, "1");
  // Program control turns the UFB text into FifoShown once the port is programmed.
  EXPECT_FALSE(PortSettings.FifoShown);
  EXPECT_TRUE(PortSettings.BiosScreenWrites);
  EXPECT_TRUE(PortSettings.DropDtrAtEnd);
  EXPECT_EQ(PortSettings.HeaderRetries, 12);
  EXPECT_EQ(PortSettings.BbsStartMode, "ON");
  EXPECT_EQ(PortSettings.ThroughputUnit, 'B');
  EXPECT_EQ(PortSettings.BaseAddressText, "$2E8");
  EXPECT_EQ(PortSettings.IrqLineText, "5");
}

TEST_F(ConfigSettingsTest, AMissingFileLeavesTheStartValues) {
  ConfigFileName = dir.path + "TARVEX7.PRM";
  // The file does not exist, and reading must return normally with the start values instead of
  // ending the run.
  ReadPortSettings();
  EXPECT_EQ(PortSettings.ReceiveBufferSize, 30);
  EXPECT_EQ(PortSettings.HeaderRetries, 10);
  EXPECT_EQ(PortSettings.ThroughputUnit, 'E');
  EXPECT_EQ(PortSettings.LckText, "");
  EXPECT_FALSE(PortSettings.BiosScreenWrites);
  EXPECT_EQ(ReadDownloadPath(), "");
}

TEST_F(ConfigSettingsTest, DownloadPathIsTheLastValueOfTheSecondPass) {
  struct PathCase {
    std::vector<std::string> lines;
    std::string expected;
  };
  // "DOWNLOAD_PATH=" takes 14 of the 80 characters that count in a line, which leaves 66 for the
  // path. "NON" is returned as plain text, and a blank at the end stays part of the path.
  const PathCase cases[] = {
      {{"DOWNLOAD_PATH="}, ""},
      {{"DOWNLOAD_PATH=NON"}, "NON"},
      {{"DOWNLOAD_PATH=/srv/in", "DOWNLOAD_PATH=/srv/other"}, "/srv/other"},
      {{"DOWNLOAD_PATH=/srv/in", "#DOWNLOAD_PATH=/x", " DOWNLOAD_PATH=/y"}, "/srv/in"},
      {{"DOWNLOAD_PATH=/with blank/ "}, "/with blank/ "},
      {{"DOWNLOAD_PATH=" + std::string(70, 'd')}, std::string(66, 'd')},
      {{"RBUFF=0"}, ""},
  };
  for (const PathCase& c : cases) {
    ReadLines(c.lines);
    // The failure text uses the first line, so each case needs at least one: front() on an empty
    // vector is undefined.
    EXPECT_EQ(ReadDownloadPath(), c.expected) << c.lines.front();
  }
}

}  // namespace
