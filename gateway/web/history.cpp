/*
 * Keeps the latest samples of each read point in a ring of fixed size and writes them out as JSON.
 * The constructor works out the sizes and makes the rings; after that the table of rings does not
 * change, so ring() finds one without a lock. add and write_since then meet only at the lock of
 * the one ring they use, and points do not hold each other up.
 */
#include "gateway/web/history.hpp"

#include <algorithm>
#include <charconv>

#include "gateway/core/json_text.hpp"

namespace vmrgw::web {

History::History(const Config& config) {
    // Two passes, since the share each point gets depends on the total all of them ask for.
    std::vector<std::size_t> wanted;
    std::size_t total = 0;
    for (const BoardConfig& board : config.boards) {
        first_ring_.push_back(wanted.size());
        for (const PointConfig& point : board.points) {
            std::size_t samples = 0;
            if (point.read) {
                // An hour at 20 ms asks for 3600 * 1000 / 20 = 180,000 samples. A period longer
                // than the history gives 0, which the clamp raises to 1.
                const auto per_point =
                    static_cast<std::size_t>(std::max(config.web.history_s, 1)) * 1000 /
                    static_cast<std::size_t>(std::max(point.every_ms, 1));
                samples = std::clamp<std::size_t>(per_point, 1, most_samples_per_point);
            }
            // A write point enters its 0 too, which keeps the indexes in step with the points in
            // the second pass.
            wanted.push_back(samples);
            total += samples;
        }
    }
    const std::size_t most_samples = most_history_bytes / sizeof(Sample);
    std::size_t index = 0;
    for (const BoardConfig& board : config.boards)
        for (const PointConfig& point : board.points) {
            std::size_t samples = wanted[index++];
            if (samples == 0) {
                rings_.push_back(nullptr);
                continue;
            }
            // With 16-byte samples there is room for 2,097,152; if 4,194,304 are asked for, a ring
            // of 180,000 shrinks to 90,000. At least 1 must remain, because add takes remainders
            // by the capacity.
            if (total > most_samples)  // every point the same share of what it asked
                samples = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(samples) *
                                                                            static_cast<double>(most_samples) /
                                                                            static_cast<double>(total)));
            auto ring = std::make_unique<Ring>();
            // Not touched until written: a ring costs memory as it fills.
            ring->samples.reset(new Sample[samples]);
            ring->capacity = samples;
            // Points into the configuration, whose points must therefore stay where they are.
            ring->point = &point;
            rings_.push_back(std::move(ring));
        }
}

History::Ring* History::ring(std::size_t board, std::size_t point) const {
    if (board >= first_ring_.size()) return nullptr;
    const std::size_t index = first_ring_[board] + point;
    // The next board's first ring ends this one's. With boards of 3 and 2 points, point 3 of board
    // 0 has index 3 and end 3: null, not the other board's first point.
    const std::size_t end = board + 1 < first_ring_.size() ? first_ring_[board + 1] : rings_.size();
    return index < end ? rings_[index].get() : nullptr;
}

bool History::kept(std::size_t board, std::size_t point) const { return ring(board, point) != nullptr; }

std::size_t History::capacity(std::size_t board, std::size_t point) const {
    const Ring* kept = ring(board, point);
    return kept == nullptr ? 0 : kept->capacity;
}

void History::add(std::size_t board, std::size_t point, std::int64_t epoch_ms, double value) {
    Ring* kept = ring(board, point);
    if (kept == nullptr) return;
    const std::lock_guard<std::mutex> guard(kept->lock);
    // The newest sample sits just before `next`; adding the capacity first keeps the index from
    // going below 0, so next = 0 of 8 looks at 7. A derived value that comes too soon after it is
    // dropped.
    if (kept->point->derived && kept->count != 0 &&
        epoch_ms - kept->samples[(kept->next + kept->capacity - 1) % kept->capacity].epoch_ms < kept->point->every_ms)
        return;
    // Once the ring is full, this slot holds the oldest sample, which is overwritten.
    kept->samples[kept->next] = {epoch_ms, value};
    kept->next = (kept->next + 1) % kept->capacity;
    kept->count = std::min(kept->count + 1, kept->capacity);
}

void History::write_since(std::size_t board, std::size_t point, std::int64_t since_ms, std::string& out) const {
    const Ring* kept = ring(board, point);
    std::vector<Sample> copy;
    if (kept != nullptr) {
        const std::lock_guard<std::mutex> guard(kept->lock);
        // The newest back to the first before since_ms (the clock may have stepped: the
        // ring is in the order the samples came, which is what is shown).
        std::size_t taken = 0;
        while (taken < kept->count) {
            const std::size_t at = (kept->next + kept->capacity - 1 - taken) % kept->capacity;
            if (kept->samples[at].epoch_ms < since_ms) break;
            ++taken;
        }
        copy.resize(taken);
        // With capacity 8, next 2 and 5 taken, `first` is 5: three samples come from 5 to 7, then
        // two from 0 and 1.
        const std::size_t first = (kept->next + kept->capacity - taken) % kept->capacity;
        const std::size_t before_wrap = std::min(taken, kept->capacity - first);
        std::copy_n(kept->samples.get() + first, before_wrap, copy.begin());
        std::copy_n(kept->samples.get(), taken - before_wrap, copy.begin() + static_cast<std::ptrdiff_t>(before_wrap));
    }
    // Written a block at a time into room reserved for the longest text (reserved,
    // not touched: only what is written costs memory).
    constexpr std::size_t longest_sample = 24 + longest_value + 4;  // time, value, "[,],"
    out.reserve(out.size() + 16 + copy.size() * longest_sample);
    out += "{\"samples\":[";
    char block[16 * 1024];
    char* at = block;
    for (std::size_t i = 0; i < copy.size(); ++i) {
        // Room for a whole sample is made sure of here, so the writes below need no checks of
        // their own.
        if (at + longest_sample > block + sizeof block) {
            out.append(block, at);
            at = block;
        }
        if (i != 0) *at++ = ',';
        *at++ = '[';
        at = std::to_chars(at, at + 24, copy[i].epoch_ms).ptr;
        *at++ = ',';
        // `kept` cannot be null here: without a ring the copy is empty and the loop does not run,
        // leaving an empty list.
        at = write_point_value(at, *kept->point, copy[i].value);
        *at++ = ']';
    }
    out.append(block, at);
    out += "]}";
}

}  // namespace vmrgw::web
