// The transfer screen with its " Transfer Status Window " and the two
// display callbacks the sender and the receiver call.
#pragma once
#include <string>

// The background, the top bar and the bottom bar; returns the mode line.
std::string DrawTransferScreenBars();
// On that background: the status window, its labels, indicators, bar frame and the
// first "Last Message" line.
void DrawStatusWindow();

void OnFile();
void OnProgress();

// A message the transfer left that no callback has shown yet (why it
// ended), shown before the closing boxes take the screen.
// The last message, shown; it is also the reason a failed run gives.
void ShowLastMessage();
