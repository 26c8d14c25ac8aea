// The history of every read point, for the console's chart: each good value a poll
// gives, with when it came (ms since the epoch, from the owner thread), in a ring of its
// own per point. A settled point, worked out after every call on its board, is kept at
// its every_ms at most. The memory is bounded twice: a point keeps at most
// min(history_s * 1000 / every_ms, 1,000,000) samples, and all points together at most
// 32 MiB of samples (16 bytes each); when the points' rates ask for more than that, every
// point's ring is shortened by the same factor. The rings are made once, whole, before
// the owners start; adding a sample allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/core/config.hpp"

namespace vmrgw::web {

inline constexpr std::size_t most_samples_per_point = 1'000'000;
inline constexpr std::size_t most_history_bytes = 32u * 1024 * 1024;

struct Sample {
    std::int64_t epoch_ms;
    double value;  // as the point's type holds it
};

class History {
public:
    explicit History(const Config& config);  // which outlives it

    // From the owner thread of board `board` (its index in the configuration).
    void add(std::size_t board, std::size_t point, std::int64_t epoch_ms, double value);

    // Whether the point's values are kept (a read point).
    bool kept(std::size_t board, std::size_t point) const;
    std::size_t capacity(std::size_t board, std::size_t point) const;

    // {"samples":[[MS,VALUE],...]}: the samples from `since_ms` on, oldest first. They are
    // copied out under the ring's lock and written after it, so that the owner thread
    // waits for a copy at most, never for the text.
    void write_since(std::size_t board, std::size_t point, std::int64_t since_ms, std::string& out) const;

private:
    struct Ring {
        mutable std::mutex lock;
        std::unique_ptr<Sample[]> samples;
        std::size_t capacity = 0;
        std::size_t count = 0;  // kept, at most capacity
        std::size_t next = 0;   // where the next goes
        const PointConfig* point = nullptr;
    };
    Ring* ring(std::size_t board, std::size_t point) const;  // null: not kept

    std::vector<std::size_t> first_ring_;  // by board: the index of its first point's ring
    std::vector<std::unique_ptr<Ring>> rings_;  // by point of every board; null for a point not kept
};

}  // namespace vmrgw::web
