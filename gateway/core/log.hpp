// The gateway's log: one line per event on standard error, "vmrgw: ...", each line one
// write, so that the lines of several threads never mix (journald takes them as they are).
#pragma once

#include "cmdlib/checked.hpp"

namespace vmrgw {

[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

using cmdlib::status_name;

}  // namespace vmrgw
