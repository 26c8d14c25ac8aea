#include "sim/pictures.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/board_memory.hpp"
#include "platform/named_file.hpp"
#include "plot/download_picture.hpp"

namespace vmrsim {
namespace {

// In the picture's own folder, which needs the room anyway, or else where tmpfile puts
// one. Neither outlives vmrsim.
std::FILE* open_scratch(const std::string& picture_path) {
    const std::size_t slash = picture_path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : picture_path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (std::FILE* file = fdopen(fd, "w+")) return file;
        close(fd);
    }
    return std::tmpfile();
}

// Writes `head`, the text kept in `scratch` (nothing if there is none) and `tail` to
// `path`. Returns false with the reason of the call that failed.
bool write_file(const std::string& path, const std::string& head, std::FILE* scratch, const std::string& tail,
                std::string& reason) {
    const char* why = nullptr;
    const int fd = platform::open_output_file(path.c_str(), why, platform::board_memory_descriptor());
    if (fd < 0) {
        reason = why;
        return false;
    }
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        reason = std::strerror(errno);
        close(fd);
        return false;
    }
    bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    int error = written ? 0 : errno;
    if (written && scratch != nullptr) {
        // A full scratch file may show only when its buffer is flushed, here.
        written = std::fflush(scratch) == 0 && std::fseek(scratch, 0, SEEK_SET) == 0;
        char buffer[1 << 16];
        while (written) {
            const std::size_t got = std::fread(buffer, 1, sizeof buffer, scratch);
            written = !std::ferror(scratch) && std::fwrite(buffer, 1, got, file) == got;
            if (got < sizeof buffer) break;
        }
        if (!written) error = errno;
    }
    if (written && std::fwrite(tail.data(), 1, tail.size(), file) != tail.size()) {
        written = false;
        error = errno;
    }
    // What fwrite kept in its buffer meets a full disk only here.
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) reason = std::strerror(error);
    return written;
}

}  // namespace

void keep_drawn(HpglPlot& plot, const std::string& picture_path, std::FILE*& scratch, std::string& trouble) {
    const std::string& drawn = plot.drawn();
    if (drawn.empty()) return;
    if (scratch == nullptr && trouble.empty()) {
        scratch = open_scratch(picture_path);
        if (scratch == nullptr) trouble = std::string("no scratch file for the picture: ") + std::strerror(errno);
    }
    if (scratch != nullptr && std::fwrite(drawn.data(), 1, drawn.size(), scratch) != drawn.size()) {
        trouble = std::string("cannot keep the picture in its scratch file: ") + std::strerror(errno);
        std::fclose(scratch);
        scratch = nullptr;
    }
    plot.clear_drawn();
}

bool write_picture(const std::string& path, const HpglPlot& plot, std::FILE* scratch, const std::string& trouble,
                   std::string& reason) {
    reason = trouble;
    return reason.empty() && write_file(path, plot.svg_head(), scratch, plot.svg_tail(), reason);
}

void say_not_drawn(const std::string& picture_path, const HpglPlot& plot, Transcript* transcript) {
    const std::string not_drawn = vmrplot::not_drawn_line(plot);
    if (not_drawn.empty()) return;
    const std::string line = "vmrsim: plot " + picture_path + ": " + not_drawn;
    std::fprintf(stderr, "%s\n", line.c_str());
    if (transcript != nullptr) record_comment(*transcript, line);
}

std::string plot_path_for(const std::string& path, int board, bool several) {
    if (path.empty() || !several) return path;
    return path_with_suffix(path, "-b" + std::to_string(board));
}

// A board's step writes no files. After each step, the strokes the board drew go to the
// picture's scratch file; once the download has ended, the picture is written from it
// and the board then says how that went. An aborted download's scratch file goes.
void keep_picture(Board& board) {
    Board::PictureScratch& scratch = board.picture_scratch;
    const bool drawing = board.running == Running::download || board.picture_ended;
    if ((!drawing || scratch.download != board.downloads) && (scratch.file != nullptr || !scratch.trouble.empty())) {
        if (scratch.file != nullptr) std::fclose(scratch.file);
        scratch = {};
    }
    if (!drawing) return;
    scratch.download = board.downloads;
    keep_drawn(board.plot, board.plot_path, scratch.file, scratch.trouble);
    if (board.picture_ended) {
        std::string reason;
        const bool written = write_picture(board.picture_path, board.plot, scratch.file, scratch.trouble, reason);
        if (scratch.file != nullptr) std::fclose(scratch.file);
        scratch = {};
        say_not_drawn(board.picture_path, board.plot, board.transcript);
        report_plot(board, written, reason);
    }
}

}  // namespace vmrsim
