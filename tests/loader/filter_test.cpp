// The load file's way to the board as a unit: what each fetch makes pending, read
// through the DOS text-mode reader, with the device-control sequences removed.

#include "platform/hpgl_filter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/board_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::FilterStep;

struct Fetched {
    std::string sent;  // every character made pending, the end-of-file mark included
    int fetches = 0;   // fetches made until the end or the error
    FilterStep ending = FilterStep::end_of_file;
};

Fetched fetch_all(const std::string& content) {
    vmrtest::TempFile file(content);
    auto text = std::make_unique<platform::TextFile>();
    EXPECT_TRUE(platform::open_text_file(*text, file.path.c_str()));
    platform::HpglFilter filter;
    Fetched fetched;
    for (;;) {
        const platform::LoadItem item = platform::next_load_item(filter, *text);
        ++fetched.fetches;
        if (item.character != 0) fetched.sent += static_cast<char>(item.character);
        if (item.step == FilterStep::send || item.step == FilterStep::nothing) {
            EXPECT_EQ(item.character == 0, item.step == FilterStep::nothing);
            continue;
        }
        fetched.ending = item.step;
        if (item.step != FilterStep::end_of_file) {
            EXPECT_EQ(item.character, 0);
        }
        break;
    }
    platform::close_text_file(*text);
    return fetched;
}

std::string bytes(const char* data, std::size_t size) { return std::string(data, size); }

TEST(HpglFilter, SendsEachItemOfTheLoadFileAsItsTextModeBytesGiveIt) {
    const struct {
        std::string file;
        std::string sent;
        int fetches;
    } cases[] = {
        {"", "\x1A", 1},                          // the mark is all an empty file gives
        {"PU;\r\nPD;\r\n", "PU;\nPD;\n\x1A", 9},  // CR LF reaches the board as LF
        {"a\rb\r", "a\rb\r\x1A", 5},              // a lone CR, and a CR last, are sent
        {"ab\x1A"
         "cd",
         "ab\x1A", 3},                                      // Ctrl-Z ends the file
        {bytes("\0A\xFF\x01", 4), "A\xFF\x01\x1A", 5},      // 0 sends nothing, 255 and 1 are sent
        {"\x1B.H1;2;3:P", "P\x1A", 3},                      // parameters up to ':' are dropped
        {"\x1B.@a:\x1B.Ib:\x1B.Mc:\x1B.Nd:X", "X\x1A", 6},  // each parameter letter
        {"\x1B.B1;2", "1;2\x1A", 5},                        // a letter without parameters
        {"\x1B.h1;2:", "1;2:\x1A", 6},                      // lower case has no parameters
        {"\x1B.:Q", "Q\x1A", 3},                            // any byte in the letter's place
        {"\x1B.\x1BZ", "Z\x1A", 3},                         // an ESC in the letter's place too
        {"\x1B.H\x1B.Mx:Y", "Y\x1A", 3},                    // an ESC among parameters is dropped
        {"\x1B.Ha\r\nb\rc:Z", "Z\x1A", 3},                  // parameters may span lines
        {"A\x1B.", "A\x1A", 3},                             // ESC '.' last: dropped, then the end
        {"A\x1B.\x1A"
         "B",
         "A\x1A", 3},                   // the same before a Ctrl-Z
        {"\x1B.E\x1B.Y:", ":\x1A", 4},  // sequences back to back
        {"a\x1B.Nxx:\x1B.Ab", "ab\x1A", 5},
    };
    for (const auto& c : cases) {
        const Fetched fetched = fetch_all(c.file);
        EXPECT_EQ(fetched.ending, FilterStep::end_of_file) << c.file;
        EXPECT_EQ(vmrtest::hex(fetched.sent), vmrtest::hex(c.sent)) << c.file;
        EXPECT_EQ(fetched.fetches, c.fetches) << c.file;
    }
}

TEST(HpglFilter, AnEscapeErrorEndsTheFileWithoutTheEndOfFileMark) {
    const struct {
        std::string file;
        std::string sent;
        FilterStep ending;
    } cases[] = {
        {"AB\x1B", "AB", FilterStep::invalid_escape},      // ESC last
        {"AB\x1BQ.H:", "AB", FilterStep::invalid_escape},  // ESC not before '.'
        {"\x1B\x1A.", "", FilterStep::invalid_escape},     // Ctrl-Z ends the file after ESC
        {"\x1B\r\n.", "", FilterStep::invalid_escape},
        {"AB\x1B.Mxx", "AB", FilterStep::unended_escape},  // no ':' before the end
        {"\x1B.@", "", FilterStep::unended_escape},
        {"A\x1B.Ix\x1A:", "A", FilterStep::unended_escape},  // Ctrl-Z inside parameters
    };
    for (const auto& c : cases) {
        const Fetched fetched = fetch_all(c.file);
        EXPECT_EQ(fetched.ending, c.ending) << c.file;
        EXPECT_EQ(fetched.sent, c.sent) << c.file;
        EXPECT_STREQ(platform::filter_error_message(c.ending), c.ending == FilterStep::invalid_escape
                                                                   ? "ERROR: invalid escape sequence"
                                                                   : "ERROR: escape sequence has no end");
    }
}

TEST(HpglFilter, ASequenceAcrossTheReadBufferEdgeIsRemovedWhole) {
    // The reader refills its buffer inside the sequence and inside a CR LF.
    for (std::size_t before :
         {platform::text_buffer_size - 1, platform::text_buffer_size - 2, platform::text_buffer_size - 4}) {
        const std::string lead(before, 'x');
        const Fetched fetched = fetch_all(lead + "\x1B.Hab\r\ncd:\r\nZ");
        EXPECT_EQ(fetched.ending, FilterStep::end_of_file);
        EXPECT_EQ(fetched.sent, lead + "\nZ\x1A");
    }
}

TEST(HpglFilter, TheStateMachineNeedsNoFileAndStartsOverAfterEachItem) {
    platform::HpglFilter filter;
    const std::string stream = "\x1B.M9:";
    for (std::size_t i = 0; i + 1 < stream.size(); ++i)
        EXPECT_EQ(platform::filter_byte(filter, static_cast<std::uint8_t>(stream[i])), FilterStep::read_on);
    EXPECT_EQ(platform::filter_byte(filter, ':'), FilterStep::nothing);
    EXPECT_EQ(platform::filter_byte(filter, ':'), FilterStep::send);
    EXPECT_EQ(platform::filter_byte(filter, 27), FilterStep::read_on);
    EXPECT_EQ(platform::filter_byte(filter, 'x'), FilterStep::invalid_escape);
    EXPECT_EQ(filter.place, platform::FilterPlace::item_start);
    EXPECT_EQ(platform::filter_end(filter), FilterStep::end_of_file);
    EXPECT_EQ(platform::filter_end(filter), FilterStep::end_of_file);  // the end stays the end
}

}  // namespace

// Where a failed sequence lies and what it holds, as a user is shown it: the byte of the
// file counted from 1 (a CR LF counts two), ESC spelled out, other bytes that would not
// show as themselves in hex, and at most 12 bytes.
TEST(HpglFilterMessage, TellsTheByteOfTheFileAndTheSequenceShownSafely) {
    const std::string lead(platform::text_buffer_size - 1, 'x');
    const struct {
        std::string file;
        std::string told;
    } cases[] = {
        // HP-GL/2 inside PCL escapes, as printer drivers write it.
        {"\x1B%0BIN;SP1;PD10,10;\x1B%0A", "at byte 1: \"ESC%0BIN;SP1;P\"..."},
        {"IN;\r\nPU;\x1B"
         "E",
         "at byte 9: \"ESCE\""},
        {"PU;\x1B", "at byte 4: \"ESC\""},
        {std::string("\x1B\x01\xFF\" \x1B", 6), "at byte 1: \"ESC<01><FF><22><20>ESC\""},
        {lead + "\x1BQ;", "at byte 65536: \"ESCQ;\""},
        {"AB\x1B.I81;", "at byte 3: \"ESC.I81;\""},
        {"AB\x1B.M1234567890", "at byte 3: \"ESC.M123456789\"..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        vmrtest::TempFile file(c.file);
        auto text = std::make_unique<platform::TextFile>();
        ASSERT_TRUE(platform::open_text_file(*text, file.path.c_str()));
        platform::HpglFilter filter;
        platform::LoadItem item{};
        do item = platform::next_load_item(filter, *text);
        while (item.step == FilterStep::send || item.step == FilterStep::nothing);
        ASSERT_TRUE(item.step == FilterStep::invalid_escape || item.step == FilterStep::unended_escape);
        char told[64];
        EXPECT_EQ(platform::describe_failed_sequence(filter, item.step, *text, told, sizeof told), c.told.size());
        EXPECT_EQ(told, c.told);
        // A short buffer gets as much as it holds, ended.
        char short_text[8];
        platform::HpglFilter again = filter;
        EXPECT_EQ(platform::describe_failed_sequence(again, item.step, *text, short_text, sizeof short_text), 7u);
        EXPECT_EQ(std::string(short_text), c.told.substr(0, 7));
    }
}
