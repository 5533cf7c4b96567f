#pragma once

#include <string>
#include <string_view>

// A new folder for one test's files, named `<prefix>-<pid>-XXXXXX` under the build's test folder (the same file
// system as the binaries, so a server binary is hard-linked there, never copied). Folders left by test processes
// that are gone (killed from outside, crashed) are removed the first time a process asks for one.
std::string NewTestDir(std::string_view prefix);
