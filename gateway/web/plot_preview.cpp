/*
 * Runs a plot file through loader's filter and either draws what would be sent or reports why the
 * file is refused. walk_load_items does the reading for both public functions: preview_plot gives
 * it a step that draws each byte, load_file_refusal one that accepts everything, so both judge a
 * file by the same filter.
 */
#include "gateway/web/plot_preview.hpp"

#include <memory>

#include "gateway/core/memory_file.hpp"
#include "platform/hpgl_filter.hpp"
#include "platform/text_file.hpp"
#include "plot/download_picture.hpp"

namespace vmrgw::web {
namespace {

// The file's items as loader fetches them, each handed to `take` until it returns false
// or the file ends; the refusal, if the filter refused the file, else empty.
template <typename Take>
std::string walk_load_items(std::string_view bytes, Take take) {
    // Must live until the walk ends, since the reader below opens it by its path.
    MemoryFile memory;
    std::string reason;
    if (!memory.open(bytes, reason)) return reason;
    // On the heap: the reader's 64 KiB buffer.
    auto file = std::make_unique<platform::TextFile>();
    if (!platform::open_text_file(*file, memory.path().c_str())) return "cannot read the file held in memory";
    platform::HpglFilter filter;
    for (;;) {
        const platform::LoadItem item = platform::next_load_item(filter, *file);
        if (file->failed) {
            platform::close_text_file(*file);
            return "ERROR: can't read the file held in memory";
        }
        if (item.step == platform::FilterStep::invalid_escape || item.step == platform::FilterStep::unended_escape) {
            char where[128];
            platform::describe_failed_sequence(filter, item.step, *file, where, sizeof where);
            platform::close_text_file(*file);
            return std::string(platform::filter_error_message(item.step)) + ", " + where;
        }
        // The end of the file is handed on like a sent byte, so the drawing sees it before the
        // loop stops. Being stopped by `take` is no refusal: the result is empty then too, and the
        // caller must remember why it stopped.
        if ((item.step == platform::FilterStep::send || item.step == platform::FilterStep::end_of_file) &&
            !take(item.character))
            break;
        if (item.step == platform::FilterStep::end_of_file) break;
    }
    platform::close_text_file(*file);
    return {};
}

}  // namespace

PlotPreview preview_plot(std::string_view bytes) {
    PlotPreview preview;
    vmrplot::HpglPlot plot;
    std::string drawn;
    bool aborted = false;
    const std::string refusal = walk_load_items(bytes, [&](std::uint8_t character) {
        aborted = vmrplot::take_download_byte(plot, character) == vmrplot::DownloadStep::aborted;
        // Collected after every byte, the last one before an abort included, because clear_drawn
        // empties the plot's own buffer.
        drawn += plot.drawn();
        plot.clear_drawn();
        return !aborted;
    });
    if (!refusal.empty()) {
        preview.message = refusal;
        return preview;
    }
    // Checked apart from the refusal, which is empty when the drawing itself broke off.
    if (aborted) {
        preview.message = vmrplot::download_abort_message;
        return preview;
    }
    preview.drawn = true;
    preview.svg = vmrplot::whole_picture(plot, drawn);
    preview.not_drawn = vmrplot::not_drawn_line(plot);
    return preview;
}

std::string load_file_refusal(std::string_view bytes) {
    return walk_load_items(bytes, [](std::uint8_t) { return true; });
}

}  // namespace vmrgw::web
