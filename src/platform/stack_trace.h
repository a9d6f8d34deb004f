// Stack traces for warn-level-and-above log entries. Symbols, files and lines come from the
// binary's debug information, read once per process and then shared by every thread, so that an
// error line on a busy I/O thread costs microseconds rather than a re-read of the debug data.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Appends the calling thread's frames, one per line ("\n NN# function at file:line"), leaving
// out the frames at the top of the stack whose source file path contains one of `skipFiles`
// (the logger's own frames), and this file's.
void AppendStackTrace(std::string& out, std::initializer_list<std::string_view> skipFiles);

// Reads the debug information in the background, so the first trace does not pay for it.
void WarmStackTraces();

}  // namespace platform
