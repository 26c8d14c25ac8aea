// vmrsim under faults and hostile files: region files and outputs that belong to someone
// else or lead elsewhere, a disk that cannot back the region, a region cut short, and
// every way `vmrsim run` can end (SIGKILL, any signal, a hangup, a thread that cannot
// start), with the program, the files and the terminal as they must be afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/board_process.hpp"
#include "support/program_output.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string vmrsim = PROGRAM_vmrsim;
const std::string onemove = PROGRAM_onemove;
const std::string control = PROGRAM_control;
const std::string loader = PROGRAM_loader;
const std::vector<std::string> fast = {"--velocity", "1e7", "--acceleration", "1e10"};
constexpr uid_t nobody = 65534;  // an unprivileged user of every Debian system

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(2ms))
        if (condition()) return true;
    return condition();
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The exit code once `pid` has ended, or -1 (and it is killed) after the deadline.
int wait_with_deadline(pid_t pid, std::chrono::milliseconds limit = 10s) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return exit_code_of(status);
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// A process started with `prepare` run in the child just before the exec, its standard
// output on a pipe that the test reads and its standard error on another.
struct Started {
    Started(const std::vector<std::string>& argv, const std::function<void()>& prepare = {}) {
        int out_pipe[2], err_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
        pid = fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            dup2(out_pipe[1], STDOUT_FILENO);
            dup2(err_pipe[1], STDERR_FILENO);
            for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
            if (prepare) prepare();
            execv(argv[0].c_str(), c_strings(argv).data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        out = out_pipe[0];
        err = err_pipe[0];
    }
    ~Started() {
        if (pid > 0) wait_with_deadline(pid, 0ms);
        close(out);
        close(err);
    }
    // Standard output until it holds `text` (true) or ends, or the deadline passes.
    bool read_until(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return read_until(out, seen, text, limit);
    }
    // The same for standard error.
    bool errors_until(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return read_until(err, errors, text, limit);
    }
    static bool read_until(int fd, std::string& text, const std::string& wanted, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (text.find(wanted) == std::string::npos && Clock::now() < deadline) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0) continue;
            char buffer[256];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text.find(wanted) != std::string::npos;
    }
    // Once it has ended: the rest of its output, what it wrote to standard error, and its
    // exit code (-1 after the deadline). A pipe that something else still holds open is
    // read for a second at most.
    int end(std::chrono::milliseconds limit = 10s) {
        const int code = wait_with_deadline(pid, limit);
        pid = -1;
        drain(out, seen);
        drain(err, errors);
        return code;
    }
    static void drain(int fd, std::string& text) {
        const auto deadline = Clock::now() + 1s;
        for (pollfd ready{fd, POLLIN, 0}; Clock::now() < deadline;) {
            if (poll(&ready, 1, 10) <= 0) continue;
            char buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) return;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string seen, errors;
};

// The children of `pid` (its main thread's), as /proc lists them.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

// In a child before the exec: runs as `nobody`, or ends the child with 200 if that cannot
// be (the test then skips).
void become_nobody() {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(200);
    if (access(PROGRAM_vmrsim, X_OK) != 0) _exit(200);  // a build tree only root may enter
}

struct stat status_of(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) ADD_FAILURE() << "cannot stat " << path;
    return info;
}

// Each test makes its files in a directory of its own, and vmrsim's runtime directory is
// in it, so that anything vmrsim left there would show.
class RunFaults : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(runtime);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const rlimit no_core{0, 0};  // the signals below that dump core would leave one
        setrlimit(RLIMIT_CORE, &no_core);
    }
    void TearDown() override { EXPECT_TRUE(fs::is_empty(runtime)) << "vmrsim left something behind"; }

    vmrtest::TempDir temp{"vmrsim-faults"};
    const fs::path dir = temp.path();
    const fs::path runtime = dir / "runtime";
};

// serve

TEST_F(RunFaults, ServeRefusesARegionFileThatOthersMayWrite) {
    for (const mode_t mode : {0620, 0602, 0660, 0666}) {
        SCOPED_TRACE(mode);
        const fs::path path = dir / "region";
        vmrtest::write_file(path, std::string(65536, 'r'));
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const auto result = vmrtest::run_program({vmrsim, "serve", "--memory", path.string()}, "", "", 10s);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "vmrsim: region file " + path.string() + " is writable by group or others\n");
        EXPECT_EQ(vmrtest::read_file(path), std::string(65536, 'r'));
        EXPECT_EQ(status_of(path).st_mode & 07777, mode);
        fs::remove(path);
    }
}

TEST_F(RunFaults, ServeRefusesARegionFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    const fs::path path = dir / "region";
    vmrtest::write_file(path, std::string(65536, 'o'));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    const auto result = vmrtest::run_program({vmrsim, "serve", "--memory", path.string()}, "", "", 10s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "vmrsim: region file " + path.string() + " belongs to another user\n");
    EXPECT_EQ(vmrtest::read_file(path), std::string(65536, 'o'));
    EXPECT_EQ(status_of(path).st_uid, nobody);
}

// Whether `pid` is in an open (or has ended), as /proc tells; false if /proc cannot tell.
bool in_open_or_ended(pid_t pid, bool& told) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string head, name, state;
    if (stat >> head >> name >> state && state == "Z") return true;
    long number = -1;
    told = told || static_cast<bool>(call);
    if (!(call >> number)) return false;
#ifdef SYS_open
    if (number == SYS_open) return true;
#endif
    return number == SYS_openat;
}

// A FIFO that someone has put at the path of --transcript or --expect, which vmrsim opens
// before anything runs: it is refused at once, or an ending signal ends the wait for its
// other end.
TEST_F(RunFaults, AFifoAtAPathItOpensIsRefusedOrEveryEndingSignalEndsTheWait) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* option : {"--transcript", "--expect"}) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(option) + " " + strsignal(signal));
            Started started({vmrsim, "run", option, fifo.string(), "--", "/bin/true"});
            bool told = false;
            // Once it stays in an open (not the loader's brief ones), or has refused the FIFO.
            int seen = 0;
            if (!eventually([&] { return (seen = in_open_or_ended(started.pid, told) ? seen + 1 : 0) == 10; }) && !told)
                GTEST_SKIP() << "/proc does not tell which call a process is in";
            int status = 0;
            if (waitpid(started.pid, &status, WNOHANG) == started.pid) {
                started.pid = -1;
                Started::drain(started.err, started.errors);
                EXPECT_EQ(exit_code_of(status), 1);
                EXPECT_NE(started.errors.find(fifo.string()), std::string::npos) << started.errors;
                continue;
            }
            kill(started.pid, signal);
            EXPECT_EQ(started.end(5s), 128 + signal) << started.errors;
        }
    }
}

// --transcript and --plot at a name that someone else has prepared: the file it leads to
// keeps its bytes. The transcript is opened at start (vmrsim ends with 1); the plot at the
// end of the download, which the board then reports as not written.
struct Output {
    const char* option;
    const char* name;
};
constexpr Output outputs[] = {{"--transcript", "transcript.txt"}, {"--plot", "plot.svg"}};

// vmrsim run with `option name`, in `dir`: a loader download for the plot, nothing for the
// transcript, which is refused before any program runs.
vmrtest::RunResult run_with_output(const fs::path& dir, const Output& output) {
    vmrtest::write_file(dir / "drawing.hpgl", "IN;PD100,100;");
    const std::vector<std::string> program = std::string(output.option) == "--plot"
                                                 ? std::vector<std::string>{loader, "/Cdownload", "drawing.hpgl"}
                                                 : std::vector<std::string>{"/bin/true"};
    std::vector<std::string> argv{
        "/bin/sh",   "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.string(), vmrsim, "run", output.option,
        output.name, "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    return vmrtest::run_program(argv, "", "", 30s, SIGTERM);
}

void expect_refused(const vmrtest::RunResult& result, const Output& output, const std::string& reason) {
    if (std::string(output.option) == "--transcript") {
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "vmrsim: cannot write transcript " + std::string(output.name) + ": " + reason + "\n");
    } else {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find("plot not written to " + std::string(output.name) + ": " + reason), std::string::npos)
            << result.out;
    }
}

TEST_F(RunFaults, TranscriptAndPlotDoNotFollowALink) {
    for (const Output& output : outputs) {
        SCOPED_TRACE(output.option);
        const fs::path target = dir / "precious";
        vmrtest::write_file(target, "keep me\n");
        fs::create_symlink(target, dir / output.name);
        expect_refused(run_with_output(dir, output), output, "it is a symbolic link");
        EXPECT_EQ(vmrtest::read_file(target), "keep me\n");
        EXPECT_TRUE(fs::is_symlink(dir / output.name));
        fs::remove(dir / output.name);
    }
}

TEST_F(RunFaults, TranscriptAndPlotDoNotEmptyAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    for (const Output& output : outputs) {
        SCOPED_TRACE(output.option);
        const fs::path path = dir / output.name;
        vmrtest::write_file(path, "someone else's\n");
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        expect_refused(run_with_output(dir, output), output, "it belongs to another user");
        EXPECT_EQ(vmrtest::read_file(path), "someone else's\n");
        fs::remove(path);
    }
}

TEST_F(RunFaults, TranscriptAndPlotReplaceAnOwnFileWhole) {
    for (const Output& output : outputs) {
        SCOPED_TRACE(output.option);
        const fs::path path = dir / output.name;
        vmrtest::write_file(path, std::string(100000, '\x01'));
        const auto result = run_with_output(dir, output);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const std::string written = vmrtest::read_file(path);
        EXPECT_EQ(written.find('\x01'), std::string::npos) << "the old bytes are still there";
        EXPECT_FALSE(written.empty());
        fs::remove(path);
    }
}

// A FIFO with no reader planted at a file that vmrsim writes or reads (anyone can plant
// one in a shared /tmp): refused at once as not a regular file, and nothing waits on it.
TEST_F(RunFaults, AFifoAtAFileItWritesOrReadsIsRefusedAndNothingWaits) {
    for (const Output& output : outputs) {
        SCOPED_TRACE(output.option);
        ASSERT_EQ(mkfifo((dir / output.name).c_str(), 0600), 0);
        const auto result = run_with_output(dir, output);
        EXPECT_FALSE(result.timed_out);
        expect_refused(result, output, "it is not a regular file");
        fs::remove(dir / output.name);
    }
    const fs::path trace = dir / "session.trace";
    ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
    const auto played = vmrtest::run_program({vmrsim, "run", "--expect", trace.string(), "--", onemove}, "", "", 30s);
    EXPECT_FALSE(played.timed_out);
    EXPECT_EQ(played.exit_code, 1);
    EXPECT_EQ(played.err, "vmrsim: cannot read trace " + trace.string() + ": it is not a regular file\n");
    EXPECT_EQ(played.out, "") << "the program is not run";
}

// In a child: a mount namespace of its own (in a user namespace of its own when not
// root, with the same user inside) with a small tmpfs at `where`, full; 200 if that cannot
// be had here.
void mount_full_filesystem(const fs::path& where) {
    if (geteuid() != 0) {
        const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER) != 0) _exit(200);
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", where.c_str(), "tmpfs", 0, "size=16k") != 0)
        _exit(200);
    std::ofstream fill(where / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 16 && fill.write(block.data(), block.size()); ++i) {
    }
}

// A file system that is full: the region's blocks cannot be reserved.
TEST_F(RunFaults, AFullDiskIsOneLineAtStartAndLeavesNoFile) {
    const fs::path small = dir / "small";
    fs::create_directory(small);
    const fs::path path = small / "region";
    // The shell looks inside the child's file system once vmrsim has ended.
    Started serve({"/bin/sh", "-c", "\"$0\" serve --memory \"$1\"; code=$?; [ -e \"$1\" ] && echo left; exit $code",
                   vmrsim, path.string()},
                  [&] { mount_full_filesystem(small); });
    const int code = serve.end();
    if (code == 200) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(code, 1);
    EXPECT_EQ(serve.errors, "vmrsim: cannot make region file " + path.string() + ": No space left on device\n");
    EXPECT_EQ(serve.seen, "") << "the region file was left behind";
}

// A region file cut short while serve plays it: one line, exit code 1, and a file that
// vmrsim made is removed (one it was given is left, as always).
TEST_F(RunFaults, ARegionCutShortEndsServeWithOneLine) {
    for (const bool made_by_vmrsim : {true, false}) {
        SCOPED_TRACE(made_by_vmrsim ? "made by vmrsim" : "given to vmrsim");
        const fs::path path = dir / "region";
        if (!made_by_vmrsim) vmrtest::write_file(path, std::string(65536, '\0'));
        Started serve({vmrsim, "serve", "--memory", path.string()});
        // Started once board 0 has written its STATUS (READY_FOR_DATA).
        ASSERT_TRUE(eventually([&] {
            std::ifstream file(path, std::ios::binary);
            file.seekg(0x808);
            return file.get() == 0x80;
        }));
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        EXPECT_EQ(serve.end(), 1);
        EXPECT_EQ(serve.errors,
                  "vmrsim: board memory " + path.string() + " was cut short or cannot be backed by its disk\n");
        EXPECT_EQ(fs::exists(path), !made_by_vmrsim);
        fs::remove(path);
    }
}

// A file cut inside its first page faults nowhere (what is left of the page stays mapped,
// and reads 0 past the end), and one that grew is not the file that was checked: serve
// notices any change of the size, ends with one line and exit code 1, and leaves what
// the file still backs as an empty bus, so that a program still on it is told.
TEST_F(RunFaults, AnyChangeOfItsFilesSizeEndsServeWithOneLine) {
    for (const off_t size : {1000, 4096, 65535, 65537, 131072}) {
        SCOPED_TRACE(size);
        const fs::path path = dir / "region";
        vmrtest::write_file(path, std::string(65536, '\0'));
        Started serve({vmrsim, "serve", "--memory", path.string(), "--fault", "hold-mailbox=2"});
        const auto byte_at = [&](std::streamoff offset) {
            std::ifstream file(path, std::ios::binary);
            file.seekg(offset);
            return file.get();
        };
        ASSERT_TRUE(eventually([&] { return byte_at(0x808) == 0x80; })) << "board 0 did not start";
        // onemove waits for its second packet to be taken, which never is.
        Started waiting({onemove}, [&] { setenv("VMR_MEMORY", path.c_str(), 1); });
        ASSERT_TRUE(waiting.read_until(vmrtest::onemove_banner));
        ASSERT_TRUE(eventually([&] { return byte_at(0x901) == 0x15; })) << "onemove's move is not in CMD_DATA";
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        EXPECT_EQ(serve.end(), 1);
        EXPECT_EQ(serve.errors,
                  "vmrsim: board memory " + path.string() +
                      (size < 65536 ? std::string(" was cut short or cannot be backed by its disk\n")
                                    : " grew to " + std::to_string(size) + " bytes (it must stay 65536)\n"));
        const std::string notice = "onemove: no board answers at board 0 (" + path.string() + "); still waiting\n";
        EXPECT_TRUE(waiting.errors_until(notice)) << waiting.errors;
        kill(waiting.pid, SIGTERM);
        waiting.end();
        fs::remove(path);
    }
}

// run

std::vector<std::string> run_command(std::vector<std::string> options, std::vector<std::string> program) {
    std::vector<std::string> argv{vmrsim, "run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

TEST_F(RunFaults, RunsRegionCannotBeCutShortByItsProgram) {
    const auto result = vmrtest::run_program(
        run_command(fast,
                    {"/bin/sh", "-c", "truncate -s 0 \"$VMR_MEMORY\" 2>/dev/null && echo cut; exec \"$0\"", onemove}),
        "", "", 30s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, vmrtest::onemove_banner + "AXIS  1  :  10000 \r\n");
}

// The platform layer takes the region by its path and locks the mailboxes on the open
// file: two programs under one vmrsim are kept apart as on a file.
TEST_F(RunFaults, MailboxOwnersAreKeptApartOnRunsRegion) {
    // The first onemove holds the command mailbox (its second packet is never freed); the
    // second is started once the first one's lock on CMD_COUNT (offset 2304) shows.
    const std::string script =
        "inode=$(stat -L -c %i \"$VMR_MEMORY\"); \"$0\" >/dev/null 2>&1 & "
        "until grep -q \":$inode 2304 \" /proc/locks; do sleep 0.01; done; "
        "\"$0\"; code=$?; kill $!; exit $code";
    const auto result = vmrtest::run_program(
        run_command({"--fault", "hold-mailbox=2"}, {"/bin/sh", "-c", script, onemove}), "", "", 30s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "onemove: board 0's command mailbox is in use by another program\n");
}

// vmrsim killed while its program waits on the board: the program is told and ends, and
// no file is left (TearDown looks).
TEST_F(RunFaults, AProgramEndsWhenVmrsimIsKilled) {
    // The orphaned program comes to this process, which can then see how it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Started run(run_command({"--fault", "hold-mailbox=2"}, {onemove}));
    ASSERT_TRUE(run.read_until(vmrtest::onemove_banner));
    const std::vector<pid_t> children = children_of(run.pid);
    ASSERT_EQ(children.size(), 1u);
    kill(run.pid, SIGKILL);
    EXPECT_EQ(run.end(), 128 + SIGKILL);
    int status = 0;
    const bool ended = eventually([&] { return waitpid(children[0], &status, WNOHANG) == children[0]; });
    EXPECT_TRUE(ended) << "onemove is still there";
    if (ended) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    } else {
        kill(children[0], SIGKILL);
        waitpid(children[0], nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Every signal that would end vmrsim by default goes to its program, and the region goes
// with vmrsim. The program catches it and ends with 7, which vmrsim passes on: a vmrsim
// that the signal itself had ended would give 128 + the signal.
TEST_F(RunFaults, EverySignalThatWouldEndVmrsimIsPassedOn) {
    for (const int signal : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,
                             SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string script =
            "trap 'kill $!; exit 7' " + std::to_string(signal) + "; echo \"$VMR_MEMORY\"; sleep 30 & wait";
        Started run(run_command({}, {"/bin/sh", "-c", script}));
        ASSERT_TRUE(run.read_until("\n"));
        const std::string path = run.seen.substr(0, run.seen.size() - 1);
        EXPECT_TRUE(fs::exists(path));
        kill(run.pid, signal);
        EXPECT_EQ(run.end(), 7) << run.errors;
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(RunFaults, ABoardThreadThatCannotStartIsAMessage) {
    // Root is not held to RLIMIT_NPROC: the test then runs vmrsim as nobody. Any user has
    // at least one process, so a limit of one leaves no room for the boards' thread.
    Started run(run_command({}, {"/bin/true"}), [] {
        if (geteuid() == 0) become_nobody();
        const rlimit one{1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(200);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak check needs a thread of its own
    });
    const int code = run.end();
    if (code == 200) GTEST_SKIP() << "cannot run vmrsim as another user with a process limit here";
    EXPECT_EQ(code, 1);
    EXPECT_EQ(run.errors, "vmrsim: cannot start the boards: Resource temporarily unavailable\n");
}

// vmrsim run as the only process of a session on a pseudo-terminal that the test makes;
// the test keeps the slave side open to look at its settings.
struct OnTerminal {
    explicit OnTerminal(const std::vector<std::string>& argv) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
        tcgetattr(slave, &before);
        pid = fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            close(master);
            if (login_tty(slave) != 0) _exit(126);
            execv(argv[0].c_str(), c_strings(argv).data());
            _exit(127);
        }
    }
    ~OnTerminal() {
        if (pid > 0) wait_with_deadline(pid, 0ms);
        if (master >= 0) close(master);
        close(slave);
    }
    bool read_until(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return eventually(
            [&] {
                pollfd ready{master, POLLIN, 0};
                char buffer[4096];
                if (poll(&ready, 1, 10) > 0) {
                    const ssize_t got = read(master, buffer, sizeof buffer);
                    if (got > 0) screen.append(buffer, static_cast<std::size_t>(got));
                }
                return screen.find(text) != std::string::npos;
            },
            limit);
    }
    bool settings_as_before() const {
        termios now{};
        tcgetattr(slave, &now);
        return now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag && now.c_cflag == before.c_cflag &&
               now.c_lflag == before.c_lflag && std::equal(std::begin(now.c_cc), std::end(now.c_cc), before.c_cc);
    }
    int master = -1, slave = -1;
    pid_t pid = -1;
    termios before{};
    std::string screen;
};

TEST_F(RunFaults, TheTerminalIsPutBackAfterControlWasKilled) {
    OnTerminal terminal(run_command({}, {control}));
    ASSERT_TRUE(terminal.read_until("press <CNTRL> C to exit"));
    ASSERT_TRUE(eventually([&] { return !terminal.settings_as_before(); })) << "control did not set key mode";
    const std::vector<pid_t> children = children_of(terminal.pid);
    ASSERT_EQ(children.size(), 1u);
    kill(children[0], SIGKILL);  // control gets no chance to restore the terminal itself
    EXPECT_EQ(wait_with_deadline(terminal.pid), 128 + SIGKILL);
    terminal.pid = -1;
    EXPECT_TRUE(terminal.settings_as_before());
}

// The terminal goes away (its master side closes): the kernel tells the session's leader
// alone, which here is vmrsim, and vmrsim tells its program.
TEST_F(RunFaults, AHangupOfTheTerminalVmrsimLeadsReachesTheProgram) {
    OnTerminal terminal(run_command({}, {"/bin/sh", "-c", "echo ready; exec sleep 30"}));
    ASSERT_TRUE(terminal.read_until("ready"));
    close(terminal.master);
    terminal.master = -1;
    EXPECT_EQ(wait_with_deadline(terminal.pid), 128 + SIGHUP);
    terminal.pid = -1;
}

}  // namespace
