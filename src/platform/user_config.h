// The configuration directory a user owns, ${XDG_CONFIG_HOME:-~/.config}/NAME:
// the home of a program installed where the user may not write.
#pragma once
#include <string>

namespace platform {

// The user may create files in the directory, as the effective ids allow.
bool IsWritableDirectory(const std::string& path);
// XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the
// password entry's home when HOME is not set); no trailing '/', empty when
// the user has no home at all.
std::string UserConfigBase();
// Makes base/name a directory of the user's own: base created when missing
// (0700), name created 0700. A name already there counts only when it is a
// directory itself (a link there is never followed), owned by the user and
// writable by nobody else, in a base that is the user's or root's and that
// others cannot change. False, with the reason in error, otherwise.
bool MakeUserConfigDirectory(const std::string& base, const std::string& name, std::string& error);

}  // namespace platform
