/*
 * Checks a buffered text reader against real temporary files. Each test opens a TextFile, takes
 * bytes or lines from it until the end is reported, then closes it. The first tests compare the
 * translated contents with what DOS text mode would give. The later ones look at the state left in
 * the TextFile: whether it failed or shrank, and whether a new open clears the old state and
 * releases the old descriptor.
 */
#include "platform/text_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace {

std::string all_bytes(const std::string& content) {
    const vmrtest::TempFile file(content);
    auto text = std::make_unique<platform::TextFile>();
    EXPECT_TRUE(platform::open_text_file(*text, file.path.c_str()));
    std::string out;
    // The byte is held in an int, so that text_end can differ from every byte value, 0xFF
    // included; it is narrowed to char only once it is known not to be the end.
    for (int byte; (byte = platform::read_text_byte(*text)) != platform::text_end;) out += static_cast<char>(byte);
    EXPECT_EQ(platform::read_text_byte(*text), platform::text_end);  // the end stays the end
    EXPECT_TRUE(platform::close_text_file(*text));
    return out;
}

TEST(TextFile, ReadsBytesAsDosTextModeDoes) {
    // The literal after the Ctrl-Z is split because a hex escape would otherwise take the "cd" as
    // more digits. The last case gives its length of 3, since a string built from the bare literal
    // would stop at the leading NUL.
    const struct {
        std::string file;
        std::string text;
    } cases[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\rb\r"},  // a CR not before LF, and a CR last, are kept
        {"a\r\r\nb", "a\r\nb"},
        {"ab\x1A"
         "cd",
         "ab"},  // the first Ctrl-Z ends the text
        {"ab\r\x1A\n", "ab\r"},
        {std::string("\0\xFF\x1B", 3), std::string("\0\xFF\x1B", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(all_bytes(c.file), c.text) << c.file;
}

TEST(TextFile, ACarriageReturnAtABufferBoundaryStillPairsWithItsLineFeed) {
    // One byte short of a buffer, so the CR is the last byte of the first bufferful and its LF the
    // first of the next. Only the CR is dropped, hence a text one byte shorter than the file.
    std::string content(platform::text_buffer_size - 1, 'x');
    content += "\r\nend";
    const std::string text = all_bytes(content);
    EXPECT_EQ(text.size(), content.size() - 1);
    EXPECT_EQ(text.substr(text.size() - 4), "\nend");
}

TEST(TextFile, ReadsLinesOfAtMostTheCapacity) {
    const vmrtest::TempFile file("one\r\n" + std::string(300, 'y') + "\nlast");
    auto text = std::make_unique<platform::TextFile>();
    ASSERT_TRUE(platform::open_text_file(*text, file.path.c_str()));
    char line[256];
    EXPECT_EQ(platform::read_text_line(*text, line, sizeof line), 4u);
    EXPECT_STREQ(line, "one\n");
    // The capacity of 256 counts the terminating NUL, so a call gives at most 255 characters. The
    // long line is 300 letters and a newline, 301 in all: 255 now, and the other 46 from the next
    // call.
    EXPECT_EQ(platform::read_text_line(*text, line, sizeof line), 255u);
    EXPECT_EQ(platform::read_text_line(*text, line, sizeof line), 46u);
    EXPECT_EQ(std::string(line), std::string(45, 'y') + "\n");
    EXPECT_EQ(platform::read_text_line(*text, line, sizeof line), 4u);
    EXPECT_STREQ(line, "last");
    // A length of 0 means the end; an empty line would still count its newline.
    EXPECT_EQ(platform::read_text_line(*text, line, sizeof line), 0u);
    EXPECT_TRUE(platform::close_text_file(*text));
}

TEST(TextFile, AFailedReadEndsTheTextAndIsTold) {
    const vmrtest::TempFile ordinary("ab");
    auto text = std::make_unique<platform::TextFile>();
    ASSERT_TRUE(platform::open_text_file(*text, ordinary.path.c_str()));
    while (platform::read_text_byte(*text) != platform::text_end) {
    }
    EXPECT_FALSE(text->failed);  // a plain end is no failure
    EXPECT_TRUE(platform::close_text_file(*text));

    // A directory opens, but reading it fails.
    const vmrtest::TempDir place;
    const std::string directory = (place.path() / "d").string();
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    ASSERT_TRUE(platform::open_text_file(*text, directory.c_str()));
    EXPECT_EQ(platform::read_text_byte(*text), platform::text_end);
    EXPECT_EQ(platform::read_text_byte(*text), platform::text_end);
    EXPECT_TRUE(text->failed);
    EXPECT_TRUE(platform::close_text_file(*text));

    ASSERT_TRUE(platform::open_text_file(*text, ordinary.path.c_str()));
    EXPECT_FALSE(text->failed);  // opening starts afresh
    EXPECT_TRUE(platform::close_text_file(*text));
}

// Mended: a file cut short by another program while it was read ended as if whole.
TEST(TextFile, AFileThatShrinksWhileItIsReadEndsAsAFailedRead) {
    const std::size_t buffer = platform::text_buffer_size;
    // What counts is whether the bytes promised at open were delivered. With three buffers' worth
    // and one byte read, the first bufferful is already in memory: it is delivered whole, and the
    // next read finds the file too short. A file of 100 bytes is wholly in memory after one byte,
    // so a later cut goes unnoticed.
    const struct {
        const char* what;
        std::size_t size;        // at open
        std::size_t read_first;  // bytes taken before the file changes
        std::size_t new_size;
        std::size_t delivered;  // all bytes delivered in the end
        bool shrank;
    } cases[] = {
        {"cut before the first read", 100, 0, 40, 40, true},
        {"cut behind the buffer in hand", 3 * buffer, 1, 10, buffer, true},
        {"cut behind what was read whole", 100, 1, 40, 100, false},
        {"grown", 100, 1, 150, 150, false},
        {"emptied", 2 * buffer, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        const vmrtest::TempFile file(std::string(c.size, 'x'));
        auto text = std::make_unique<platform::TextFile>();
        ASSERT_TRUE(platform::open_text_file(*text, file.path.c_str()));
        std::size_t delivered = 0;
        for (; delivered < c.read_first; ++delivered) ASSERT_EQ(platform::read_text_byte(*text), 'x') << c.what;
        std::filesystem::resize_file(file.path, c.new_size);
        while (platform::read_text_byte(*text) != platform::text_end) ++delivered;
        EXPECT_EQ(delivered, c.delivered) << c.what;
        EXPECT_EQ(text->shrank, c.shrank) << c.what;
        EXPECT_EQ(text->failed, c.shrank) << c.what;
        EXPECT_TRUE(platform::close_text_file(*text));
    }
}

TEST(TextFile, AMissingFileDoesNotOpen) {
    auto text = std::make_unique<platform::TextFile>();
    EXPECT_FALSE(platform::open_text_file(*text, "/nonexistent/file"));
    EXPECT_EQ(errno, ENOENT);
}

// Mended: opening a file over one still open leaked the first descriptor.
TEST(TextFile, OpeningAgainClosesTheFileStillOpen) {
    const vmrtest::TempFile first("first"), second("second");
    auto text = std::make_unique<platform::TextFile>();
    const auto open_descriptors = [] {
        // The iterator's own descriptor may be listed too, so only two counts taken the same way
        // are compared, not a fixed number.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    ASSERT_TRUE(platform::open_text_file(*text, first.path.c_str()));
    const auto with_one_open = open_descriptors();
    ASSERT_TRUE(platform::open_text_file(*text, second.path.c_str()));
    EXPECT_EQ(open_descriptors(), with_one_open);
    EXPECT_EQ(platform::read_text_byte(*text), 's');  // the second file is the one read
    EXPECT_TRUE(platform::close_text_file(*text));
}

}  // namespace
