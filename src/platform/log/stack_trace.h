// Stack traces for warn-level-and-above log entries, in two steps: capturing the return
// addresses (an unwind, microseconds, on the thread that logs) and symbolising them (function,
// file and line from the binary's debug information). Symbolising the first trace through a code
// path reads that part of the debug data: tens of milliseconds, seconds under a sanitizer; the
// logger does it on its writer thread, so that no I/O thread waits for it. Nothing is read before
// the first trace is symbolised: a process that writes none keeps none of it resident (tens of
// MB where glibc's separate debug files are installed).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

struct CapturedStack {
  // The logger's own frames come first and are left out when symbolised; 64 are shown at most.
  std::array<uintptr_t, 80> pcs{};
  int size = 0;
};

// The return addresses of the calling thread's frames, innermost first.
CapturedStack CaptureStack();

// Appends the captured frames, one per line ("\n NN# function at file:line"), leaving out the
// frames at the top of the stack whose source file path contains one of `skipFiles` (the
// logger's own frames), and this file's.
void AppendStackText(std::string& out, const CapturedStack& stack,
                     std::initializer_list<std::string_view> skipFiles);

// Both steps at once: the calling thread's frames.
void AppendStackTrace(std::string& out, std::initializer_list<std::string_view> skipFiles);

}  // namespace platform
