// The two halves of a run around the transfer, and the module start-up.
#pragma once
#include <string>

// Screen layer, then the serial driver with its exit handler, then the
// exit-information step, whose handler therefore runs before the driver's.
void ModuleStartUp();
void StartUp();
[[noreturn]] void ShutDown();
[[noreturn]] void ShowHelpScreen();
// Its two halves: the window with the bottom line, and the wait that only
// Enter ends (other keys are read and dropped).
void DrawHelpScreen();
void WaitForEnter();
void ShowExtraInformation(const std::string& mode_line);
// Row 25 in black on light grey, padded to 79 characters.
void ShowBottomLine(const std::string& text);
