// loader under the simulated board: each example plot sent into the board's download mode
// with `loader /Cdownload FILE`, the picture the board draws, every byte the board took;
// and a load file of megabytes with device-control sequences, nothing lost, doubled or
// reordered.

#include <random>

#include "e2e.hpp"
#include "sim_plot/example_drawings.hpp"
#include "support/program_output.hpp"
#include "support/text_models.hpp"

namespace {

using namespace e2e;

const std::string loader = PROGRAM_loader;
const std::string& banner = vmrtest::loader_banner;

// The console shows each line feed from the board with a carriage return after it.
std::string as_loader_shows(const std::string& board_output) {
    std::string shown;
    for (const char c : board_output) {
        shown += c;
        if (c == '\n') shown += '\r';
    }
    return shown;
}

// What the board says in a download of `bytes` bytes, with the plot's file if any.
std::string download_answers(std::size_t bytes, const std::string& plot) {
    return "download\ndownload: send the data, end it with Ctrl-Z\ndownload done: " + std::to_string(bytes) + " bytes" +
           (plot.empty() ? "" : ", plot in " + plot) + "\n";
}

using LoaderEndToEnd = EndToEnd;

TEST_F(LoaderEndToEnd, EachExampleIsDrawnAsItsPictureFromExactlyTheFilteredBytes) {
    for (const plottest::ExampleDrawing& drawing : plottest::example_drawings()) {
        SCOPED_TRACE(drawing.file);
        const std::string content = read_file(fs::path(EXAMPLES_DIR) / drawing.file);
        ASSERT_FALSE(content.empty());
        write_file(dir / drawing.file, content);
        // The load file through the filter, worked out over the whole file at once: CR LF
        // as LF, the device-control sequences out, the end mark 26.
        const std::string sent = vmrtest::load_file_model(content);
        ASSERT_EQ(sent.find('\x1B'), std::string::npos);

        const vmrtest::RunResult result =
            run({"--plot", "plot.svg", "--transcript", "transcript.txt", "--download-rate", "1000000"},
                {loader, "/Cdownload", drawing.file});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::string answers = download_answers(sent.size() - 1, "plot.svg");
        EXPECT_EQ(result.out,
                  banner + "command: download\r\r\nload file: " + drawing.file + "\r\n" + as_loader_shows(answers));

        const std::string transcript = read_file(dir / "transcript.txt");
        const std::string taken = event_bytes(transcript, "char"), expected = "download\r" + sent;
        EXPECT_EQ(vmrtest::hex(taken), vmrtest::hex(expected));
        EXPECT_EQ(event_bytes(transcript, "out"), answers);

        EXPECT_EQ(plottest::svg_paths(read_file(dir / "plot.svg")), plottest::picture_paths(drawing.strokes));
        fs::remove(dir / "plot.svg");
    }
}

// HP-GL of plausible commands with device-control sequences among them (some with
// parameters over several lines), CR LF and LF line ends, and any byte now and then.
std::string random_load_file(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string file;
    file.reserve(size + 64);
    while (file.size() < size) {
        const unsigned roll = random() % 100;
        if (roll < 5) {
            file += "\x1B.";
            file += "@HIMNBEJKLOYZhz:\x1B"[random() % 17];
            if (std::string("@HIMN").find(file.back()) != std::string::npos) {
                for (unsigned n = random() % 12; n > 0; --n) file += "0123456789;\x1B\r\n"[random() % 14];
                file += ':';
            }
        } else if (roll < 15) {
            file += random() % 2 ? "\r\n" : "\n";
        } else if (roll < 18) {
            char byte = static_cast<char>(random() % 256);
            // Not the end mark, nor an escape, nor Ctrl-X, which aborts the board's download.
            if (byte == '\x1A' || byte == '\x1B' || byte == '\x18') byte = '?';
            file += byte;
        } else {
            static const char* const mnemonics[] = {"PU", "PD", "PA", "PR", "SP", "IN"};
            file += mnemonics[random() % 6];
            file += std::to_string(random() % 20000) + "," + std::to_string(random() % 20000) + ";";
        }
    }
    return file;
}

TEST_F(LoaderEndToEnd, AMultiMegabyteLoadFileArrivesWholeAndInOrder) {
    const std::string file = random_load_file(4u << 20, 20240613);
    // What loader should send, from the model that filters the whole file at once, apart
    // from the program's streaming filter.
    const std::string expected = vmrtest::load_file_model(file);
    ASSERT_GT(expected.size(), 3'500'000u);
    write_file(dir / "plot.hpgl", file);
    const vmrtest::RunResult result =
        run({"--transcript", "transcript.txt", "--download-rate", "1e9", "--download-buffer", "65536"},
            {loader, "/Cdownload", "plot.hpgl"}, "", 120s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);

    const std::string transcript = read_file(dir / "transcript.txt");
    const std::string taken = event_bytes(transcript, "char");
    EXPECT_TRUE(taken == "download\r" + expected) << first_difference("download\r" + expected, taken);
    const std::string answers = download_answers(expected.size() - 1, "");
    const std::string said = event_bytes(transcript, "out");
    EXPECT_TRUE(said == answers) << first_difference(answers, said);
    const std::string shown = banner + "command: download\r\r\nload file: plot.hpgl\r\n" + as_loader_shows(answers);
    EXPECT_TRUE(result.out == shown) << first_difference(shown, result.out);
}

}  // namespace
