// Every failure of the four programs as a user meets it: its console line, in the words
// the tools fix, and one line on standard error that names the program, what failed and
// why, the same failure in the same words in every program.

#include "e2e.hpp"
#include "support/program_output.hpp"

namespace {

using namespace e2e;

const std::string onemove = PROGRAM_onemove;
const std::string tenmoves = PROGRAM_tenmoves;
const std::string control = PROGRAM_control;
const std::string loader = PROGRAM_loader;

using Messages = EndToEnd;

// Mended: a file that could not be opened or read, a bad board number, a /C text too
// long and an escape error were told on standard output alone, without the program's
// name or the reason.
TEST_F(Messages, EachFailureNamesItsProgramAndSaysWhyInTheSameWordsInEveryProgram) {
    fs::create_directory(dir / "folder");
    write_file(dir / "bad.hpgl", "PU;\x1BQ;");
    write_file(dir / "unended.hpgl", "PU;\x1B.M1;2");
    write_file(dir / "pcl.plt", "\x1B%0BIN;SP1;PD100,100;\x1B%0A");
    const std::string long_command = "/C" + std::string(255, 'x');
    const std::string region = (dir / "no-region").string();
    const std::string no_region = ": cannot map board memory " + region + ": No such file or directory\n";
    const struct {
        std::vector<std::string> program;
        bool on_the_board;         // under vmrsim run, else with VMR_MEMORY naming nothing
        std::string console_line;  // on standard output, a line of its own
        std::string note;          // standard error, all of it
    } cases[] = {
        {{control, "missing.txt"},
         false,
         "can't open : missing.txt\r\n",
         "control: cannot open command file missing.txt: No such file or directory\n"},
        {{loader, "missing.hpgl"},
         false,
         "can't open: missing.hpgl\r\n",
         "loader: cannot open load file missing.hpgl: No such file or directory\n"},
        {{control, "/T", "folder"},
         true,
         "can't read : folder\r\n",
         "control: cannot read command file folder: Is a directory\n"},
        {{loader, "folder"},
         true,
         "ERROR: can't read: folder\r\n",
         "loader: cannot read load file folder: Is a directory\n"},
        {{control, "/BG"},
         false,
         "bad board number\r\n",
         "control: bad board number: /B takes one hexadecimal digit, 0 to F\n"},
        {{loader, "/B"},
         false,
         "bad board number\r\n",
         "loader: bad board number: /B takes one hexadecimal digit, 0 to F\n"},
        {{loader, long_command},
         false,
         "command too long: at most 254 characters after /C\r\n",
         "loader: cannot send the /C command: longer than 254 characters\n"},
        {{loader, "/Cdownload", "bad.hpgl"},
         true,
         "ERROR: invalid escape sequence\r\n",
         "loader: cannot send load file bad.hpgl: an ESC that is not followed by '.' (invalid escape sequence), at "
         "byte 4: \"ESCQ;\"\n"},
        {{loader, "/Cdownload", "pcl.plt"},
         true,
         "ERROR: invalid escape sequence\r\n",
         "loader: cannot send load file pcl.plt: an ESC that is not followed by '.' (invalid escape sequence), at "
         "byte 1: \"ESC%0BIN;SP1;P\"...\n"},
        {{loader, "/Cdownload", "unended.hpgl"},
         true,
         "ERROR: escape sequence has no end\r\n",
         "loader: cannot send load file unended.hpgl: the file ends inside a device-control sequence (escape "
         "sequence has no end), at byte 4: \"ESC.M1;2\"\n"},
        {{onemove}, false, "", "onemove" + no_region},
        {{tenmoves}, false, "", "tenmoves" + no_region},
        {{control, "/T"}, false, "", "control" + no_region},
        {{loader}, false, "", "loader" + no_region},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fs::path(c.program[0]).filename().string() + " " + c.program.back());
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.string()};
        argv.insert(argv.end(), c.program.begin(), c.program.end());
        const vmrtest::RunResult run =
            c.on_the_board ? this->run({}, c.program, "", 20s) : vmrtest::run_program(argv, region, "\n", 20s);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, c.note);
        if (!c.console_line.empty()) {
            const std::size_t at = run.out.find(c.console_line);
            ASSERT_NE(at, std::string::npos) << run.out;
            EXPECT_TRUE(at == 0 || run.out[at - 1] == '\n') << run.out;
        }
        EXPECT_FALSE(fs::exists(region));
    }
}

}  // namespace
