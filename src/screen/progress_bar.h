/*
 * Turns a done count against a total into a bar and a percentage.
 */
#pragma once
#include <cstdint>

void ResetProgressBar();
void FullProgressBar();
void FillProgressBar(int32_t total, int32_t done, uint16_t height, bool marker);
void ShowPercent(int32_t total, int32_t done);
int PastHalfway(int32_t total, int32_t done);
