// The transcript: every event of the boards, one line each, in the order they happened.
//   TIME BOARD EVENT [HEX...] [; REMARK]
// One thread at a time records: the boards start before their thread does, all of them
// step in that one thread, and the transcript is closed after it has ended. So a line
// needs no lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vmrsim {

struct Transcript {
    std::FILE* file = nullptr;  // nullptr: no transcript
    bool owns_file = false;
    std::string path;     // as given, for the message when a write fails
    bool failed = false;  // a write failed: reported once, nothing more is written
};

// "-" is standard error. Never the file of descriptor `spared` (the region). Returns false
// with the reason in `error`.
bool open_transcript(Transcript& transcript, const std::string& path, std::string& error, int spared = -1);
void close_transcript(Transcript& transcript);

void record(Transcript& transcript, double time, int board, std::string_view event, const std::uint8_t* bytes,
            std::size_t count, std::string_view remark = {});

// A comment line: "# " and the text.
void record_comment(Transcript& transcript, std::string_view text);

}  // namespace vmrsim
