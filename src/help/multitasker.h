// Which multitasking environment T_HELP runs under, found once at start-up
// by documented DOS, BIOS and multiplex-interrupt services, and its display.
#pragma once
#include <cstdint>
#include <string>

// 0 none, 1 DESQview 2.26+, 2 TopView interface, 3 OS/2, 4 Windows enhanced,
// 5 DoubleDOS, 6 Windows real/standard, 7 DOS task switcher, 8 MultiDos Plus,
// 9 VMiX, 10 Windows NT.
extern uint8_t MultitaskerKind;

// Runs the probes in order; the first that answers decides.
void DetectMultitasker();
// Major in the high byte, minor in the low byte; 0 for kinds without one.
uint16_t MultitaskerVersion();
// The result line, " Detected" included.
std::string MultitaskerText();
// Writes the result line into rows 3 and 4 (the window is rows 1 to 24).
void ShowMultitasker();
