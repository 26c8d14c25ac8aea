// `vmrsim plot FILE [--out FILE.svg]` as a user runs it: the picture a download of FILE
// through loader would give, byte for byte, with the board's last line and what was not
// drawn; loader's refusals; where the picture goes by default.

#include <sys/stat.h>
#include <unistd.h>

#include "e2e.hpp"
#include "support/text_models.hpp"

namespace {

using namespace e2e;

const std::string loader = PROGRAM_loader;

class PlotCommand : public EndToEnd {
protected:
    // `vmrsim plot ARGUMENTS...` in `dir`.
    vmrtest::RunResult plot(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/bin/sh", "-c",  "cd \"$1\" && shift && exec \"$@\"", "sh", dir.string(),
                                      vmrsim,    "plot"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return vmrtest::run_program(argv, "", "", 30s, SIGTERM);
    }
};

// The line of the board's output that begins with `start`, without its line end.
std::string line_from(const std::string& output, const std::string& start) {
    const std::size_t at = output.find(start);
    if (at == std::string::npos) return "";
    return output.substr(at, output.find_first_of("\r\n", at) - at);
}

// The examples' pictures are what `vmrsim plot` draws of their files.
TEST_F(PlotCommand, TheExamplesGiveTheirPictures) {
    for (const std::string name : {"house", "bicycle"}) {
        SCOPED_TRACE(name);
        const std::string content = read_file(fs::path(EXAMPLES_DIR) / (name + ".hpgl"));
        write_file(dir / (name + ".hpgl"), content);
        const vmrtest::RunResult result = plot({name + ".hpgl", "--out", "picture.svg"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::size_t bytes = vmrtest::load_file_model(content).size() - 1;  // without the end mark
        EXPECT_EQ(result.out, "download done: " + std::to_string(bytes) + " bytes, plot in picture.svg\n");
        EXPECT_EQ(read_file(dir / "picture.svg"), read_file(fs::path(EXAMPLES_DIR) / (name + ".svg")));
    }
}

// The same file through loader into a board's download: the same picture, the same last
// line of the board, the same word of what was not drawn. The file carries
// device-control sequences, a label over two lines and instructions not drawn.
TEST_F(PlotCommand, DrawsWhatADownloadThroughLoaderDraws) {
    const std::string chart =
        "\x1B.(\x1B.I81;;17:IN;SP2;IP0,0,4000,4000;SC0,10,0,10;\r\nPA5,5;CI3;PE;PA8,5;PD;"
        "AA5,5,-90;LT3;PR2,0;\x1B.N;19:DT*;LO5;LBtwo\r\nlines*FT3;PE;\r\n";
    write_file(dir / "chart.hpgl", chart);
    const std::string bytes = std::to_string(vmrtest::load_file_model(chart).size() - 1);
    const vmrtest::RunResult direct = plot({"chart.hpgl", "--out", "direct.svg"});
    const vmrtest::RunResult loaded =
        run({"--plot", "loaded.svg", "--download-rate", "1000000"}, {loader, "/Cdownload", "chart.hpgl"});
    EXPECT_EQ(direct.exit_code, 0) << direct.err;
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    const std::string picture = read_file(dir / "direct.svg");
    EXPECT_NE(picture.find(">two</text>"), std::string::npos);
    EXPECT_EQ(picture, read_file(dir / "loaded.svg"));
    EXPECT_EQ(line_from(direct.out, "download done: "), "download done: " + bytes + " bytes, plot in direct.svg");
    EXPECT_EQ(line_from(loaded.out, "download done: "), "download done: " + bytes + " bytes, plot in loaded.svg");
    EXPECT_EQ(direct.err, "vmrsim: plot direct.svg: not drawn: 2 x PE, 1 x FT\n");
    EXPECT_EQ(loaded.err, "vmrsim: plot loaded.svg: not drawn: 2 x PE, 1 x FT\n");
}

// A file that loader refuses gets loader's message and exit code 1, and no picture; so
// does one whose Ctrl-X would end the board's download, which draws nothing.
TEST_F(PlotCommand, AFileLoaderRefusesGetsLoadersMessage) {
    const struct {
        std::string content;  // empty: no such file
        std::string message;
    } cases[] = {
        {"", "can't open: plot.hpgl"},
        {"IN;PD1,1;\x1BX", "ERROR: invalid escape sequence"},
        {"IN;PD1,1;\x1B", "ERROR: invalid escape sequence"},
        {"IN;PD1,1;\x1B.I81;", "ERROR: escape sequence has no end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove(dir / "plot.hpgl");
        if (!c.content.empty()) write_file(dir / "plot.hpgl", c.content);
        const vmrtest::RunResult result = plot({"plot.hpgl"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "vmrsim: " + c.message + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(dir / "plot.svg"));
        // loader says the same.
        const vmrtest::RunResult loaded = run({}, {loader, "/Cdownload", "plot.hpgl"});
        EXPECT_EQ(loaded.exit_code, 1);
        EXPECT_NE(loaded.out.find(c.message + "\r\n"), std::string::npos) << loaded.out;
    }

    write_file(dir / "cut.hpgl", "IN;PD1,1;\x18PD2,2;");
    const vmrtest::RunResult cut = plot({"cut.hpgl"});
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_EQ(cut.out, "download aborted after 9 bytes\n");
    EXPECT_EQ(cut.err, "vmrsim: plot cut.hpgl: Ctrl-X (byte 24) ends the download, and no picture comes of it\n");
    EXPECT_FALSE(fs::exists(dir / "cut.svg"));
    // The board says the same.
    const vmrtest::RunResult aborted = run({"--plot", "cut.svg"}, {loader, "/Cdownload", "cut.hpgl"});
    EXPECT_NE(aborted.out.find("download aborted after 9 bytes"), std::string::npos) << aborted.out;
    EXPECT_FALSE(fs::exists(dir / "cut.svg"));
}

// Without --out the picture goes beside the file; it is written as vmrsim's other files
// are: never through a symbolic link.
TEST_F(PlotCommand, ThePictureGoesBesideTheFileOrWhereOutSays) {
    fs::create_directory(dir / "plots");
    write_file(dir / "plots" / "square.plt", "PD10,0;");
    const vmrtest::RunResult beside = plot({"plots/square.plt"});
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
    EXPECT_EQ(beside.out, "download done: 7 bytes, plot in plots/square.svg\n");
    EXPECT_NE(read_file(dir / "plots" / "square.svg").find("d=\"M 0 0 L 10 0\""), std::string::npos);

    write_file(dir / "kept.txt", "kept");
    ASSERT_EQ(symlink("kept.txt", (dir / "link.svg").c_str()), 0);
    const vmrtest::RunResult linked = plot({"plots/square.plt", "--out", "link.svg"});
    EXPECT_EQ(linked.exit_code, 1);
    EXPECT_TRUE(linked.out.starts_with("download done: 7 bytes, plot not written to link.svg: ")) << linked.out;
    EXPECT_EQ(read_file(dir / "kept.txt"), "kept");

    const vmrtest::RunResult same = plot({"plots/square.svg"});
    EXPECT_EQ(same.exit_code, 2);
    EXPECT_EQ(same.err,
              "vmrsim: the picture of plots/square.svg would replace it: name another with --out\n"
              "Try 'vmrsim --help'.\n");
    // The same file by another name is refused too, and kept.
    const std::string square = read_file(dir / "plots" / "square.plt");
    const vmrtest::RunResult spelled = plot({"plots/square.plt", "--out", "./plots/../plots/square.plt"});
    EXPECT_EQ(spelled.exit_code, 2);
    EXPECT_EQ(spelled.err, "vmrsim: the picture of plots/square.plt would replace it: name another with --out\n");
    EXPECT_EQ(read_file(dir / "plots" / "square.plt"), square);
}

}  // namespace
