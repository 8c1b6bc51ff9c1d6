#pragma once
#include <string>

// "3.20.2W" and the code page 437 sharp s.
inline const std::string kVersionText = std::string("3.20.2W") + '\xE1';
