// The texts of the five pages, exactly as the program shows them.
#include <string>

#include "help/pages.h"
#include "platform/cp437.h"

namespace {

// Text colour numbers as ScrSetColor takes them; the pages show them on blue.
constexpr uint8_t kWhite = 15;
constexpr uint8_t kYellow = 14;
constexpr uint8_t kLightGrey = 7;

// Builds a line of a single run, for text that keeps one colour from end to end.
HelpLine Line(uint8_t colour, const std::string& text) { return {{colour, text}}; }
// Has no runs at all, so WriteLines only moves on to the next row.
HelpLine Empty() { return {}; }

// The prompt bar's shade, 0xB1.
std::string Shades(int count) { return std::string(static_cast<size_t>(count), '\xB1'); }

// "3.20.2", the sharp s, "5".
const std::string kHelpVersion = std::string("3.20.2") + '\xE1' + "5";
const std::string kMakerNotice = " (C) Copyright 1993 Ondrel Software.";

// Shared by the four pages after the title page. It takes two rows, which count towards the height
// of each of them.
std::vector<HelpLine> NoticeLines() {
  return {Line(kWhite, "  Tarvex, the streaming QXC file transfer protocol driver for MS-DOS."),
          Line(kWhite, "  Copyright (C) 1993 Ondrel Software, all rights reserved.")};
}

// The version text already contains a code page 437 byte, so the line is used as it stands and not
// passed through Cp.
HelpLine VersionLine() { return Line(kWhite, "  Tarvex " + kHelpVersion + kMakerNotice); }

// Adds copies at the end, so a page is built from top to bottom in the order of the calls.
void Append(std::vector<HelpLine>& lines, const std::vector<HelpLine>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// Rows are counted from the top of the window, and DrawHelpPage puts the frame over the finished
// text. The leading empty lines therefore also keep the text off the frame's top row.
HelpPage TitlePage() {
  HelpPage page;
  page.header = kHelpTitleHeader;
  std::vector<HelpLine>& l = page.lines;
  Append(l, {Empty(), Empty(), Empty()});
  l.push_back(Line(kWhite, "  TARVEX / T_HELP   -   Ondrel Software Labs   -   Ondrel Communications"));
  l.push_back(Empty());
  // The version is joined on outside Cp because it is already in code page 437. In the middle row
  // 28 columns of title, 8 of version and 2 spaces fill the 38 between the inner borders; a
  // version of another length would shift the right-hand border.
  Append(l, {
      Line(kYellow, Cp("                 ╔══════════════════════════════════════════╗")),
      Line(kYellow, Cp("                 ║ ╔══════════════════════════════════════╗ ║")),
      Line(kYellow, Cp("                 ║ ║   T   A   R   V   E   X    ") + kHelpVersion +
                        Cp("  ║ ║")),
      Line(kYellow, Cp("                 ║ ╚══════════════════════════════════════╝ ║")),
      Line(kYellow, Cp("                 ╚══════════════════════════════════════════╝")),
  });
  l.push_back(Empty());
  l.push_back(Line(kWhite, "                         written by Ondrel Software"));
  Append(l, {Empty(), Empty()});
  l.push_back(Line(kWhite, "  Tarvex and T_HELP are copyrighted programs of Ondrel Software, 1993."));
  return page;
}

// Uses 22 of the window's 24 rows. Row 24 belongs to the frame, so only one more line fits.
HelpPage PageOne() {
  HelpPage page;
  page.header = " General Tarvex Help Window (1) ";
  std::vector<HelpLine>& l = page.lines;
  Append(l, {Empty(), Empty()});
  Append(l, NoticeLines());
  l.push_back(Empty());
  Append(l, {Line(kYellow, "  External Parameters are :  "), Empty()});
  Append(l, {
      Line(kWhite, "  TARVEX SETUPx <x=portnumber> Will force Tarvex in the Setup mode. "),
      Line(kWhite,
           "  TARVEX S/R <-PPort> <-BBaudrate -C if Locked> <Path [Optional] Filename(s)>"),
      Line(kWhite, "  TARVEX S/R <-PPort> <-B0> <Last Parameter, see above> [Abarated Mode]"),
      Line(kWhite, "  Example > TARVEX S -P2 -B0 D:\\*.ZIP A:\\*.SYS C:\\OPUS\\TARVEX.ARJ"),
      Line(kWhite, "  Or TARVEX S -P2 <-B2400 or -C2400> @MY.CTL <- this file as a "
                   "\"SEND\" CTL file."),
  });
  Append(l, {
      Empty(),
      Line(kWhite, "  Example for SETUPn sequence :    "),
      Line(kWhite, "  TARVEX SETUP3 Will create an TARVEX3.PRM File only for port 3 [ COM3 ]."),
      Line(kWhite, "  You can do this for each port seperated.    "),
      Empty(),
  });
  // The lower limit agrees with kLowestRate in the start-up code, below which the port's own rate
  // is used. The text is fixed, so a change there must be made here too.
  Append(l, {Line(kYellow, "  Tarvex baudrate range from [ 75 - 115200 Bps ]."), Empty()});
  Append(l, {
      Line(kWhite, "  Tarvex checks all data with its own QXC check instead of a CRC, and its"),
      Line(kWhite, "  serial routines are made for exactly this purpose."),
      Line(kWhite, "  Remember to make for each port a TARVEXn.PRM File."),
  });
  return page;
}

HelpPage PageTwo() {
  HelpPage page;
  page.header = " General Tarvex Help Window (2) ";
  std::vector<HelpLine>& l = page.lines;
  Append(l, {Empty(), Empty()});
  Append(l, NoticeLines());
  l.push_back(Line(kWhite, "  Internal Control File Version Number #TV100493#"));
  Append(l, {Line(kYellow, " "), Empty(), Empty()});
  // The 8 ports match the start-up, which fills a table for ports 1 to 8 and ends the run for a
  // higher number.
  Append(l, {
      Line(kWhite, "  Tarvex can handle up to 8 Communication Ports, Batch File transfers."),
      Line(kWhite, "  Full QXC Check to be sure the data will be Transfered ERROR FREE and FAST."),
  });
  Append(l, {Empty(), Empty()});
  l.push_back(VersionLine());
  return page;
}

// The only page with a detection window. With its 23 lines it ends just above the frame's bottom
// row, so a new line needs another one removed.
HelpPage PageThree() {
  HelpPage page;
  page.header = " Tarvex Help Window (2) ";
  page.detection_window = true;
  std::vector<HelpLine>& l = page.lines;
  // These five empty lines keep rows 1 to 5 free for the detection window, which is drawn over
  // them later.
  Append(l, {Empty(), Empty(), Empty(), Empty(), Empty()});
  Append(l, {Line(kYellow, " "), Empty()});
  Append(l, {Line(kYellow, "  MultiTasking (Global) handling > "), Empty()});
  Append(l, {Line(kWhite, "  In this case Tarvex will use his build in Multitasking Routines."),
             Empty()});
  // A fixed list, not derived from the probe table. Between them the eight lines cover all ten
  // kinds, with Windows enhanced, real or standard mode and NT sharing the first, so a new probe
  // has to be added here by hand.
  Append(l, {
      Line(kLightGrey, "  Windows 3.x and Windows NT "),
      Line(kLightGrey, "  DESQview 2.xx "),
      Line(kLightGrey, "  DoubleDOS "),
      Line(kLightGrey, "  VMIX 2.xx "),
      Line(kLightGrey, "  MultiDos Plus 4.xx "),
      Line(kLightGrey, std::string("  OS/2 2.0 and OS/2 2.1") + '\xE1' + " "),
      Line(kLightGrey, "  DOS 5.00 and DOS 6.00 Task Switcher and Compatibles "),
      Line(kLightGrey, "  TaskView, TopView, OmniView, and Compatibles "),
  });
  l.push_back(Empty());
  l.push_back(VersionLine());
  Append(l, NoticeLines());
  return page;
}

// Marked as last, so it gets the exit prompt and stays on the screen after Enter instead of being
// cleared.
HelpPage PageFour() {
  HelpPage page;
  page.header = " Tarvex Voice Chat MVQ Help Window (4) ";
  page.last = true;
  std::vector<HelpLine>& l = page.lines;
  Append(l, {Empty(), Empty()});
  Append(l, NoticeLines());
  l.push_back(Line(kWhite, "  Voice Chat interface, MVQ Rev 1.00"));
  Append(l, {Line(kYellow, " "), Empty(), Empty()});
  // Runs are written one straight after the other, so the space between two colours has to be part
  // of one of the texts.
  l.push_back({{kLightGrey, "  With the Voice Chat interface MVQ you can"},
               {kYellow, " talk"},
               {kLightGrey, " with the user of the"}});
  l.push_back(Line(kLightGrey, "  remote Tarvex, while the transfer is in progress."));
  l.push_back({{kLightGrey, "  You need at least a"},
               {kYellow, " SoundBlaster,"},
               {kLightGrey, " or better a"},
               {kYellow, " SoundBlaster/Pro! "}});
  l.push_back(Line(kLightGrey, "  Besites that one microfoon, and a headset, or External speakers. "));
  l.push_back(Line(kLightGrey, "  Tarvex MVQ will auto Search for the right DMA Access. "));
  Append(l, {
      Empty(),
      Line(kWhite, "  SoundBlaster is a registered trademark of Creative Labs, Inc, "),
      Line(kWhite, "  Voyetra Sequencer Plus is a registered trademark of Voyetra Technologies."),
      Line(kWhite, "  AdLib is a registered trademark of Ad Lib, Inc."),
      Empty(),
  });
  l.push_back(VersionLine());
  Append(l, NoticeLines());
  return page;
}

}  // namespace

// The extern declarations in pages.h give these constants external linkage; without them a const
// at this level would be visible in this source file only.
const std::string kHelpTitleHeader = " T_HELP, the Tarvex Help Utility (C) 1993 ";
const std::string kDetectionHeader = " Tarvex Multitask Detection Window (3) ";
// 5 shades, 32 characters of text and 42 shades make 79, the exact width of the prompt bar. If the
// text changes, the last count must change with it, or PromptBar cuts the bar or pads it with
// blanks.
const std::string kNextPagePrompt = Shades(5) + " Press [ Return ] For next page " + Shades(42);
// Again 79 columns: 5 + 26 + 48.
const std::string kExitPrompt = Shades(5) + " Press [ Return ] to Exit " + Shades(48);

// The pages are built on the first call and kept until the program ends, so the reference stays
// valid and later calls cost nothing. The order in the list is the order of display. Building them
// this late also means that the text constants above are ready once main is running.
const std::vector<HelpPage>& HelpPages() {
  static const std::vector<HelpPage> pages = {TitlePage(), PageOne(), PageTwo(), PageThree(),
                                              PageFour()};
  return pages;
}
