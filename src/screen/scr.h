// The text-screen kit: colours, windows, cursor, teletype output, fast
// absolute writes, frames, delays and the keyboard. Every text is code page 437.
#pragma once
#include <cstdint>
#include <string>

// False: teletype output goes straight into video memory; true: through the
// BIOS video service. The screen shows the same either way.
extern bool BiosScreenWrites;

void ScrSetColor(int colour);
void ScrSetBackground(int colour);
void ScrHighVideo();
void ScrLowVideo();
uint8_t ScrAttribute();
void ScrSetAttribute(uint8_t attribute);
void ScrWindow(int x1, int y1, int x2, int y2);
void ScrGoto(int x, int y);  // window-relative, (1, 1) top left
int ScrWhereX();
int ScrWhereY();
void ScrClear();
void ScrWrite(const std::string& text);
void ScrWrite(int32_t number, int width = 0);
void ScrWriteLine(const std::string& text = "");
void ScrPut(const std::string& text, int row, int column, uint8_t attribute);
void ScrFill(int count, uint8_t ch, int row, int column, uint8_t attribute);
void ScrFrame(int left, int top, int right, int bottom, uint8_t frame_attribute,
              uint8_t header_attribute, const std::string& header);
void ScrDelay(uint32_t ms);
void ScrCursorHidden();
void ScrCursorNormal();
bool ScrKeyPressed();
uint16_t ScrReadKey();

// Tests: whole screen window, attribute 0x07, cursor (1, 1).
void ScrReset();
