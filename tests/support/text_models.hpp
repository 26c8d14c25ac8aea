// What the console tools should send to the board for a given file, computed the plain
// way over the whole file at once: DOS text mode first (the text ends at the first
// Ctrl-Z, a CR LF pair reads as LF), then the tool's own rule. Written apart from the
// programs' streaming code so that tests and fuzzers can check that code against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vmrtest {

inline std::string text_mode(const std::uint8_t* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size && data[i] != 26; ++i) {
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
        text += static_cast<char>(data[i]);
    }
    return text;
}

inline std::string text_mode(const std::string& file) {
    return text_mode(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

// loader: the load file without its device-control sequences (ESC '.' and a letter; the
// letters '@' 'H' 'I' 'M' 'N' take parameters up to ':'), with no 0 byte, and the end
// mark 26 after it. The two error ends give "invalid" and "no end".
inline std::string load_file_model(const std::string& file) {
    const std::string text = text_mode(file);
    std::string sent;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1B') {
            if (i + 1 >= text.size() || text[i + 1] != '.') return "invalid";
            i += 2;
            if (i < text.size() && std::string("@HIMN").find(text[i]) != std::string::npos) {
                i = text.find(':', i);
                if (i == std::string::npos) return "no end";
            }
        } else if (text[i] != '\0') {
            sent += text[i];
        }
    }
    return sent + '\x1A';
}

// control: the characters of each command and its carriage return, with
// command_file_wait after each carriage return, where control waits for the board.
inline constexpr int command_file_wait = -1;

inline std::vector<int> command_file_model(const std::uint8_t* data, std::size_t size) {
    const std::string text = text_mode(data, size);
    // Lines up to and including their line feed; the last may have none.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }

    std::vector<int> sent;
    bool quoted = false;
    bool command_open = false;
    auto end_command = [&] {
        sent.push_back('\r');
        sent.push_back(command_file_wait);
        command_open = false;
    };
    for (const std::string& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char ch = line[i];
            if (ch == '\0') continue;  // cannot cross the mailbox
            if (ch == '"') quoted = !quoted;
            const bool before_line_end = i + 1 == line.size() || line[i + 1] == '\n' || line[i + 1] == '\r';
            if (ch == '\\' && before_line_end) break;  // continuation: the command goes on
            const bool separator = ch == ' ' || ch == '\t' || ch == ';' || ch == '\n' || ch == '\r';
            if (separator && !quoted) {
                // First in its line: the line is skipped whole; otherwise it ends the command.
                if (i > 0 && command_open) end_command();
                break;
            }
            sent.push_back(static_cast<unsigned char>(ch));
            command_open = true;
        }
    }
    if (command_open) end_command();
    return sent;
}

// The bytes alone, without the waits.
inline std::string command_file_bytes(const std::string& file) {
    std::string bytes;
    for (const int c : command_file_model(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()))
        if (c != command_file_wait) bytes += static_cast<char>(c);
    return bytes;
}

}  // namespace vmrtest
