// vmrsim's own exit codes; otherwise run ends with its program's.
#pragma once

namespace vmrsim {

inline constexpr int exit_failure = 1;
inline constexpr int exit_bad_command_line = 2;
inline constexpr int exit_difference = 3;  // the program did otherwise than the recording

}  // namespace vmrsim
