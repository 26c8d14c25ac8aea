// A program of a user's own: sends one command with the installed library, then looks
// at the region file to see the packet where the board would find it.
#include <cmdlib/cmdlib.hpp>

#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    cmdlib::ax_none_13(2, 1);  // the mailbox of a fresh region is free: no board needed

    std::ifstream region(argv[1], std::ios::binary);
    std::vector<char> bytes(65536);
    region.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const unsigned count = static_cast<unsigned char>(bytes[2 * 4096 + 0x900]);
    const unsigned first = static_cast<unsigned char>(bytes[2 * 4096 + 0x901]);
    const unsigned second = static_cast<unsigned char>(bytes[2 * 4096 + 0x902]);
    if (count != 2 || first != 0x13 || second != 0x61) {
        std::printf("board 2's mailbox holds %u bytes: %02X %02X\n", count, first, second);
        return 1;
    }
    return 0;
}
