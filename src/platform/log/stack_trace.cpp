#include "platform/log/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>

namespace platform {
namespace {

void IgnoreError(void*, const char*, int) {}

// One state for the whole process: libbacktrace caches what it reads from the debug data in it,
// and with `threaded` set it may be used from any number of threads at once.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

struct Collector {
  std::string* out;
  std::initializer_list<std::string_view> skipFiles;
  bool skipping = true;
  int number = 0;
};

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto& c = *static_cast<Collector*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  if (c.skipping) {
    std::string_view path = file != nullptr ? file : "";
    bool own = path.find("log/stack_trace.cpp") != std::string_view::npos;
    for (auto skip : c.skipFiles) own = own || path.find(skip) != std::string_view::npos;
    if (own) return 0;
    c.skipping = false;
  }
  std::string name = Demangle(function);
  if (file != nullptr) {
    fmt::format_to(std::back_inserter(*c.out), "\n{:2}# {} at {}:{}", c.number++, name, file, line);
  } else {
    fmt::format_to(std::back_inserter(*c.out), "\n{:2}# {} in 0x{:x}", c.number++, name, pc);
  }
  return c.number >= 64 ? 1 : 0;
}

int OnAddress(void* data, uintptr_t pc) {
  auto& stack = *static_cast<CapturedStack*>(data);
  stack.pcs[static_cast<size_t>(stack.size++)] = pc;
  return stack.size == static_cast<int>(stack.pcs.size()) ? 1 : 0;
}

}  // namespace

CapturedStack CaptureStack() {
  CapturedStack stack;
  backtrace_simple(State(), 0, OnAddress, IgnoreError, &stack);
  return stack;
}

void AppendStackText(std::string& out, const CapturedStack& stack,
                     std::initializer_list<std::string_view> skipFiles) {
  Collector c{&out, skipFiles};
  for (int i = 0; i < stack.size; ++i) {
    // An address libbacktrace cannot resolve still gets its line, from OnFrame without a file.
    if (backtrace_pcinfo(State(), stack.pcs[static_cast<size_t>(i)], OnFrame, IgnoreError, &c) != 0)
      break;
  }
}

void AppendStackTrace(std::string& out, std::initializer_list<std::string_view> skipFiles) {
  AppendStackText(out, CaptureStack(), skipFiles);
}

}  // namespace platform
