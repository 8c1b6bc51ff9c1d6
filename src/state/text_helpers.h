// The text helpers every subsystem uses on command-line and configuration
// values.
#pragma once
#include <cstdint>
#include <string>

int32_t TextToNumber(const std::string& text);
bool FileExists(const std::string& name);
std::string DirectoryPart(const std::string& name);
