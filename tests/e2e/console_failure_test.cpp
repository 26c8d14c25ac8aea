// Standard output closed or on a full disk: control and loader under the simulated board
// end with one line on standard error that says so and a non-zero exit code, and vmrsim
// run ends with the program's code.

#include "e2e.hpp"
#include "support/program_output.hpp"

namespace {

using namespace e2e;

using ConsoleFailure = EndToEnd;

TEST_F(ConsoleFailure, ClosedOrFullStandardOutputEndsTheToolsWithAMessageAndCode1) {
    write_file(dir / "cmds.txt", "version\n");
    write_file(dir / "plot.hpgl", "IN;PD100,100;\n");
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
    };
    const Case programs[] = {
        {"control", {PROGRAM_control, "/T", "cmds.txt"}},
        {"loader", {PROGRAM_loader, "/Cdownload", "plot.hpgl"}},
    };
    for (const Case& c : programs) {
        for (const vmrtest::OutputFailure& output : vmrtest::output_failures) {
            SCOPED_TRACE(c.program + " " + output.redirection);
            const vmrtest::RunResult result = run({}, c.arguments, output.redirection, 10s);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, vmrtest::cannot_write_message(c.program, output.reason));
        }
    }
}

}  // namespace
