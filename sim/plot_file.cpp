#include "sim/plot_file.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

#include "platform/hpgl_filter.hpp"
#include "platform/text_file.hpp"
#include "sim/board.hpp"
#include "sim/exit_codes.hpp"
#include "plot/download_picture.hpp"
#include "plot/hpgl_plot.hpp"
#include "sim/pictures.hpp"

namespace vmrsim {
namespace {

int refused(const std::string& message) {
    std::fprintf(stderr, "vmrsim: %s\n", message.c_str());
    return exit_failure;
}

// Whether `out` names the file open at `descriptor` by another spelling ("./a.svg", a
// hard link): its picture would take the place of the file drawn.
bool is_the_load_file(int descriptor, const std::string& out) {
    struct stat load {
    }, picture{};
    return fstat(descriptor, &load) == 0 && stat(out.c_str(), &picture) == 0 && load.st_dev == picture.st_dev &&
           load.st_ino == picture.st_ino;
}

bool say_line(const std::string& line) { return std::printf("%s\n", line.c_str()) >= 0 && std::fflush(stdout) == 0; }

}  // namespace

int plot_file(const std::string& load_file, const std::string& out) {
    // On the heap: the reader's 64 KiB buffer.
    auto file = std::make_unique<platform::TextFile>();
    if (!platform::open_text_file(*file, load_file.c_str())) return refused("can't open: " + load_file);
    if (is_the_load_file(file->descriptor, out)) {
        platform::close_text_file(*file);
        std::fprintf(stderr, "vmrsim: the picture of %s would replace it: name another with --out\n",
                     load_file.c_str());
        return exit_bad_command_line;
    }

    // The bytes loader would send, one item per fetch, each taken by the plot as the
    // board's download takes it; the strokes wait in a scratch file meanwhile.
    platform::HpglFilter filter;
    HpglPlot plot;
    std::FILE* scratch = nullptr;
    std::string trouble;
    long bytes = 0;
    int code = 0;
    for (bool ended = false; !ended && code == 0;) {
        const platform::LoadItem item = platform::next_load_item(filter, *file);
        if (file->shrank) {
            code = refused("ERROR: load file shrank while it was read: " + load_file);
        } else if (file->failed) {
            code = refused("ERROR: can't read: " + load_file);
        } else if (item.step == platform::FilterStep::invalid_escape ||
                   item.step == platform::FilterStep::unended_escape) {
            code = refused(platform::filter_error_message(item.step));
        } else if (item.step == platform::FilterStep::end_of_file) {
            vmrplot::take_download_byte(plot, item.character);  // the end-of-file mark: the download ends
            ended = true;
        } else if (item.step == platform::FilterStep::send) {
            if (vmrplot::take_download_byte(plot, item.character) == vmrplot::DownloadStep::aborted) {
                // The board's own line, then why there is no picture.
                say_line("download aborted after " + std::to_string(bytes) + " bytes");
                code = refused("plot " + load_file + ": " + vmrplot::download_abort_message);
            } else {
                ++bytes;
            }
        }
        keep_drawn(plot, out, scratch, trouble);
    }
    platform::close_text_file(*file);
    if (code != 0) {
        if (scratch != nullptr) std::fclose(scratch);
        return code;
    }

    std::string reason;
    const bool written = write_picture(out, plot, scratch, trouble, reason);
    if (scratch != nullptr) std::fclose(scratch);
    say_not_drawn(out, plot, nullptr);
    if (!say_line(plot_report(bytes, out, written, reason))) return exit_failure;
    return written ? 0 : exit_failure;
}

}  // namespace vmrsim
