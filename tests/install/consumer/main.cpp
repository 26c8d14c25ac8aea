// A program of a user's own: sends one command with each installed library, then looks
// at the region file to see the packets where the boards would find them. With no board
// there to take them, the checked calls and the text channel say that their waits ran out.
#include <boardtext/boardtext.hpp>
#include <cmdlib/checked.hpp>
#include <cmdlib/cmdlib.hpp>
#include <cmdunit/checked.hpp>
#include <cmdunit/cmdunit.hpp>

#include <chrono>

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

bool holds(const std::vector<char>& bytes, int board, unsigned first, unsigned second) {
    const auto at = [&](int offset) { return static_cast<unsigned char>(bytes[board * 4096 + offset]); };
    if (at(0x900) == 2 && at(0x901) == first && at(0x902) == second) return true;
    std::printf("board %d's mailbox holds %u bytes: %02X %02X\n", board, at(0x900), at(0x901), at(0x902));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The mailboxes of a fresh region are free: no board needed.
    cmdlib::ax_none_13(2, 1);
    cmdunit::ax_none_13(3, 4);

    std::ifstream region(argv[1], std::ios::binary);
    std::vector<char> bytes(65536);
    region.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const bool full_library = holds(bytes, 2, 0x13, 0x61);
    const bool compact_unit = holds(bytes, 3, 0x13, 0x64);

    // The mailboxes above stay full: a checked call that does not wait says so.
    cmdlib::checked::set_wait_limit(std::chrono::milliseconds(0));
    double position = 1.0;
    const cmdlib::Status full = cmdlib::checked::get_real_52(2, 1, position);
    const cmdunit::Status compact = cmdunit::checked::ax_none_13(3, 4);
    char reply[64];
    std::size_t length = 0;
    const boardtext::Status text = boardtext::command(0, "version", reply, sizeof reply, length);
    // Both libraries on one board's mailbox: one process, one owner, so the compact unit
    // finds the mailbox full (not "in use by another program"), whichever kind is linked.
    const cmdunit::Status same_board = cmdunit::checked::ax_none_13(2, 1);
    const bool checked = full == cmdlib::Status::timed_out && position == 0.0 && compact == cmdlib::Status::timed_out &&
                         text == cmdlib::Status::timed_out && same_board == cmdlib::Status::timed_out;
    if (!checked)
        std::printf("checked calls: %s; %s; %s; %s\n", cmdlib::status_text(full), cmdlib::status_text(compact),
                    boardtext::status_text(text), cmdlib::status_text(same_board));
    return full_library && compact_unit && checked ? 0 : 1;
}
