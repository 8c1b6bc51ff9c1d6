// The transfer screen with its " Transfer Status Window " and the two
// display callbacks the sender and the receiver call.
#pragma once
#include <string>

// Steps 1 to 4: background, top bar, bottom bar; returns the mode line.
std::string DrawTransferScreenBars();
// Step 5 on: the status window, its labels, indicators, bar frame and the
// first "Last Message" line.
void DrawStatusWindow();

void OnFile();
void OnProgress();

// A message the transfer left that no callback has shown yet (why it
// ended), shown before the closing boxes take the screen.
void ShowLastMessage();
