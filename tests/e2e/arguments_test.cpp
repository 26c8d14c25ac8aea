// The four programs' command lines as a user types them: a request for help answered
// without the board, the demonstrations refusing what they do not take, and the console
// tools taking an absolute path for the file it names, with "--" ending their options.

#include "e2e.hpp"
#include "support/program_output.hpp"
#include "support/text_models.hpp"

namespace {

using namespace e2e;

const std::string onemove = PROGRAM_onemove;
const std::string tenmoves = PROGRAM_tenmoves;
const std::string control = PROGRAM_control;
const std::string loader = PROGRAM_loader;

// A VMR_MEMORY that names nothing: a program that reached for the board would end with
// "cannot map board memory" and exit code 1.
struct NoBoard {
    vmrtest::TempDir dir{"vmr-args"};
    const std::string path = (dir.path() / "no-region").string();
};

std::string program_name(const std::string& path) { return fs::path(path).filename().string(); }

// The note on standard error, beside the console line, of a file that is not there.
std::string not_found(const std::string& program, const std::string& name) {
    return program_name(program) + ": cannot open " + (program == control ? "command" : "load") + " file " + name +
           ": No such file or directory\n";
}

// What `--help` prints, for comparing the other spellings with it.
std::string usage_of(const std::string& program) {
    const NoBoard none;
    return vmrtest::run_program({program, "--help"}, none.path).out;
}

TEST(Arguments, EveryProgramAnswersHelpOnStandardOutputWithoutTheBoard) {
    const NoBoard none;
    const struct {
        const std::string& program;
        std::vector<std::string> arguments;
    } cases[] = {
        {onemove, {"/?"}},
        {onemove, {"-h"}},
        {onemove, {"--help"}},
        {onemove, {"-h", "/?"}},
        {tenmoves, {"/?"}},
        {tenmoves, {"-h"}},
        {tenmoves, {"--help"}},
        {control, {"/?"}},
        {control, {"-h"}},
        {control, {"--help"}},
        // Help comes first, whatever is beside it: no board selected, no file opened.
        {control, {"/BX", "missing.txt", "/T", "-h"}},
        {loader, {"/?"}},
        {loader, {"-h"}},
        {loader, {"--help"}},
        {loader, {"/Cdownload", "missing.hpgl", "/?"}},
    };
    for (const auto& c : cases) {
        const std::string name = program_name(c.program);
        SCOPED_TRACE(name + " " + c.arguments.back());
        std::vector<std::string> argv{c.program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const vmrtest::RunResult run = vmrtest::run_program(argv, none.path);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: " + name, 0), 0u) << run.out;
        EXPECT_EQ(run.out, usage_of(c.program));
        // Short: it fits a terminal of 80 columns, every line ended.
        EXPECT_EQ(run.out.back(), '\n');
        for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
            EXPECT_LT(end - start, 80u) << run.out.substr(start, end - start);
        EXPECT_FALSE(fs::exists(none.path));
    }
}

TEST(Arguments, TheDemonstrationsRefuseEveryOtherArgumentWithTheUsageAndExitCode2) {
    const NoBoard none;
    const std::vector<std::vector<std::string>> refused = {
        {"x"}, {"/B1"}, {"--"}, {""}, {"--helpx"}, {"-H"}, {"--help", "extra"},
    };
    for (const std::string& program : {onemove, tenmoves}) {
        const std::string usage = usage_of(program);
        for (const auto& arguments : refused) {
            SCOPED_TRACE(program_name(program) + " " + arguments.back());
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            const vmrtest::RunResult run = vmrtest::run_program(argv, none.path, "\r\n");
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, usage);
        }
    }
}

// loader /Cdownload FILE as the board takes it, with FILE named in several ways; the
// same bytes every time. Today's relative name is the reference.
using ToolArguments = EndToEnd;

TEST_F(ToolArguments, LoaderTakesAnAbsolutePathForTheFileItNames) {
    const std::string content = read_file(fs::path(EXAMPLES_DIR) / "square.hpgl");
    write_file(dir / "square.hpgl", content);
    fs::create_symlink(dir / "square.hpgl", dir / "link.hpgl");
    const std::string absolute = (dir / "square.hpgl").string(), link = (dir / "link.hpgl").string();
    const std::string file = vmrtest::load_file_model(content);
    // The board's lines end in LF; loader shows a CR after each.
    const std::string answers =
        "download\ndownload: send the data, end it with Ctrl-Z\ndownload done: " + std::to_string(file.size() - 1) +
        " bytes\n";
    const std::string command_line = "command: download\r\r\n";
    const struct {
        std::vector<std::string> arguments;
        std::string file;  // as the "load file:" line names it
    } cases[] = {
        {{"/Cdownload", "square.hpgl"}, "square.hpgl"},
        {{"/Cdownload", absolute}, absolute},
        {{"/cdownload", link}, link},
        {{"/Cdownload", "--", absolute}, absolute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::vector<std::string> program{loader};
        program.insert(program.end(), c.arguments.begin(), c.arguments.end());
        const vmrtest::RunResult run = this->run({"--transcript", "transcript.txt"}, program);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, vmrtest::loader_banner + command_line + "load file: " + c.file + "\r\n" + answers);
        const std::string transcript = read_file(dir / "transcript.txt");
        EXPECT_EQ(vmrtest::hex(event_bytes(transcript, "char")), vmrtest::hex("download\r" + file));
    }
}

// After "--" nothing is an option: an argument that looks like one names a file, which
// then cannot be opened, with the tool's message and exit code 1, before the board.
TEST(Arguments, AfterDoubleDashEveryArgumentNamesAFile) {
    const NoBoard none;
    const struct {
        const std::string& program;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {control, {"--", "/T"}, "can't open : /T\r\n"},
        {control, {"--", "--help"}, "can't open : --help\r\n"},
        {loader, {"--", "/Cdownload"}, "can't open: /Cdownload\r\n"},
        {loader, {"/Cdownload", "--", "-h"}, "can't open: -h\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(program_name(c.program) + " " + c.arguments.back());
        std::vector<std::string> argv{c.program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const vmrtest::RunResult run = vmrtest::run_program(argv, none.path);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, not_found(c.program, c.arguments.back()));
        const std::string& banner = c.program == control ? vmrtest::control_banner : vmrtest::loader_banner;
        const std::string before =
            c.program == loader && c.arguments[0] == "/Cdownload" ? "command: download\r\r\n" : "";
        EXPECT_EQ(run.out, banner + before + c.message);
    }
}

// An absolute path that names no file is a file all the same when it holds a second '/'
// (but after /C, whose text may hold anything): it cannot be opened, with the tool's
// message and exit code 1, and the board is not touched. One '/' alone is an option.
TEST(Arguments, AMissingAbsolutePathIsAFileThatCannotBeOpened) {
    const NoBoard none;
    const std::string missing = (none.dir.path() / "missing" / "x.hpgl").string();
    const struct {
        const std::string& program;
        std::vector<std::string> arguments;
        std::string out;  // after the banner
    } cases[] = {
        {loader, {"/Cdownload", missing}, "command: download\r\r\ncan't open: " + missing + "\r\n"},
        {loader, {missing, "/Cdownload"}, "can't open: " + missing + "\r\n"},
        {loader, {"/nonexistent/x.hpgl"}, "can't open: /nonexistent/x.hpgl\r\n"},
        {loader, {"/c/tmp/x", "missing.hpgl"}, "command: /tmp/x\r\r\ncan't open: missing.hpgl\r\n"},
        {control, {"/T", missing}, "can't open : " + missing + "\r\n"},
        {control, {"/T", "/tmp/missing.txt"}, "can't open : /tmp/missing.txt\r\n"},
        {control, {"/B1/x"}, "can't open : /B1/x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(program_name(c.program) + " " + c.arguments.front() + " " + c.arguments.back());
        std::vector<std::string> argv{c.program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const vmrtest::RunResult run = vmrtest::run_program(argv, none.path);
        EXPECT_EQ(run.exit_code, 1);
        const std::size_t name_at = c.out.rfind(": ") + 2;
        EXPECT_EQ(run.err, not_found(c.program, c.out.substr(name_at, c.out.size() - name_at - 2)));
        const std::string& banner = c.program == control ? vmrtest::control_banner : vmrtest::loader_banner;
        EXPECT_EQ(run.out, banner + c.out);
        EXPECT_FALSE(fs::exists(none.path));
    }
}

// control /T FILE with FILE by its absolute path: the command reaches the board.
TEST_F(ToolArguments, ControlTakesAnAbsolutePathForTheCommandFileItNames) {
    write_file(dir / "cmds.txt", "version\n");
    const std::string absolute = (dir / "cmds.txt").string();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/T", absolute}, {absolute, "/T"}, {"/T", "--", absolute}}) {
        SCOPED_TRACE(arguments.back());
        std::vector<std::string> program{control};
        program.insert(program.end(), arguments.begin(), arguments.end());
        const vmrtest::RunResult run = this->run({"--transcript", "transcript.txt"}, program);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out.rfind(vmrtest::control_banner + "command file : " + absolute + "\r\n", 0), 0u) << run.out;
        EXPECT_EQ(event_bytes(read_file(dir / "transcript.txt"), "char"), "version\r");
    }
}

}  // namespace
