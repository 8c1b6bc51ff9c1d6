// The saved screen, the background fills, the title bar and the message
// boxes that end a run.
#pragma once
#include <cstdint>
#include <string>

void SaveScreen();
void RestoreScreen();
void ShowErrorLevel(bool no_animation, const std::string& level);
[[noreturn]] void FatalBox(const std::string& message, const std::string& title);
[[noreturn]] void InternalErrorBox(const std::string& message, const std::string& title);
void FillPatternRows();
void FillBackground();
std::string ZeroPad(uint16_t number, int width);
void TitleBar(bool pattern, bool no_title);
