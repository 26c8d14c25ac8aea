// A long mixed run of every entry point against a board in another process that
// checks each packet against what the host meant: nothing lost, duplicated, reordered
// or changed. Both sides derive step i from the same seed, so the board knows which
// window, which entry point and which arguments the host used for every packet.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/catalogue_rows.hpp"
#include "support/board_process.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"
#include "platform/processor_pin.hpp"

namespace {

using vmrtest::catalogue_rows;

std::uint64_t mix(std::uint64_t x) {  // splitmix64
    x += 0x9E37'79B9'7F4A'7C15;
    x = (x ^ (x >> 30)) * 0xBF58'476D'1CE4'E5B9;
    x = (x ^ (x >> 27)) * 0x94D0'49BB'1331'11EB;
    return x ^ (x >> 31);
}

struct Step {
    std::size_t row;
    vmrtest::CallArguments arguments;
    std::uint64_t reply_value;  // what the board answers a request with
};

Step step(std::uint64_t i) {
    const std::uint64_t a = mix(i * 4 + 1), b = mix(i * 4 + 2), c = mix(i * 4 + 3);
    Step s;
    s.row = a % std::size(catalogue_rows);
    s.arguments.board = static_cast<std::int16_t>((a >> 16) & 0x0F);
    s.arguments.axis = static_cast<std::int16_t>((a >> 24) & 0x1F);  // the axes a caller may pass
    s.arguments.int_value = static_cast<std::int16_t>(b);
    s.arguments.long_value = static_cast<std::int32_t>(b >> 16);
    const auto single_bits = static_cast<std::uint32_t>(b >> 32);
    std::memcpy(&s.arguments.single_value, &single_bits, 4);
    std::memcpy(&s.arguments.double_value, &c, 8);
    s.reply_value = mix(c);
    return s;
}

std::uint64_t packet_count() {
    const char* setting = std::getenv("VMR_STRESS_PACKETS");
    return setting != nullptr ? std::strtoull(setting, nullptr, 10) : 1'000'000;
}

// The board's record: packets taken, packets that differed, and the first that did.
struct Tally {
    std::uint64_t taken = 0;
    std::uint64_t wrong = 0;
    std::uint64_t first_wrong = ~0ull;
};

TEST(BinaryStress, AMillionMixedPacketsArriveWholeAndInOrder) {
    const std::uint64_t count = packet_count();
    vmrtest::RegionFile region;
    // The board on one core, the host on another.
    platform::pin_to_processor(0);
    vmrtest::BoardProcess board(region, [count](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        platform::pin_to_processor(1);
        Tally tally;
        for (std::uint64_t i = 0; i < count; ++i) {
            const Step s = step(i);
            const auto& row = catalogue_rows[s.row];
            const std::uint32_t window = static_cast<std::uint32_t>(s.arguments.board) * 4096u;
            std::uint8_t length;
            while ((length = vmrtest::load(bytes, window + 0x900)) == 0) {
            }
            std::vector<std::uint8_t> packet(length);
            for (std::uint32_t k = 0; k < length; ++k) packet[k] = vmrtest::load(bytes, window + 0x901 + k);
            if (packet != vmrtest::expected_packet(row, s.arguments) || vmrtest::load(bytes, window + 0xA00) != 0) {
                if (tally.wrong++ == 0) tally.first_wrong = i;
            }
            if (row.is_reporting()) {
                vmrtest::store(bytes, window + 0xA01, packet[0]);
                vmrtest::store(bytes, window + 0xA02, packet[1]);
                for (std::uint32_t k = 0; k < 8; ++k)
                    vmrtest::store(bytes, window + 0xA03 + k, static_cast<std::uint8_t>(s.reply_value >> (8 * k)));
                vmrtest::store(bytes, window + 0xA00, 10);
            }
            ++tally.taken;
            vmrtest::store(bytes, window + 0x900, 0);
        }
        log.append(reinterpret_cast<const std::uint8_t*>(&tally), sizeof tally);
        for (;;) pause();
    });

    std::uint64_t wrong_results = 0, first_wrong_result = ~0ull;
    setenv("VMR_MEMORY", region.path().c_str(), 1);
    // With the host's trace on, which must hold every packet once, in order.
    vmrtest::TempDir place;
    const std::string trace_path = (place.path() / "host.trace").string();
    setenv("VMR_TRACE", trace_path.c_str(), 1);
    for (std::uint64_t i = 0; i < count; ++i) {
        const Step s = step(i);
        const std::uint64_t result = vmrtest::catalogue_calls[s.row](s.arguments);
        const auto& row = catalogue_rows[s.row];
        const std::uint64_t expected = row.is_reporting() ? vmrtest::expected_result_bits(row, s.reply_value) : 0;
        if (result != expected && wrong_results++ == 0) first_wrong_result = i;
    }
    // The last send is taken once its window's mailbox is free again.
    for (std::uint32_t window = 0; window < 16; ++window)
        while (vmrtest::load(region.bytes(), window * 4096 + 0x900) != 0) {
        }
    std::vector<std::uint8_t> log;
    while ((log = board.log()).size() < sizeof(Tally)) {
    }
    Tally tally;
    std::memcpy(&tally, log.data(), sizeof tally);
    EXPECT_EQ(tally.taken, count);
    EXPECT_EQ(tally.wrong, 0u) << "first wrong packet: step " << tally.first_wrong;
    EXPECT_EQ(wrong_results, 0u) << "first wrong result: step " << first_wrong_result;

    std::uint64_t traced = 0, traced_wrong = 0, first_traced_wrong = ~0ull;
    vmrtest::for_each_event(vmrtest::read_file(trace_path), [&](const vmrtest::TranscriptEvent& event) {
        if (event.name != "packet") return;
        const Step s = step(traced);
        const bool same = traced < count && event.board == s.arguments.board &&
                          event.bytes == vmrtest::expected_packet(catalogue_rows[s.row], s.arguments);
        if (!same && traced_wrong++ == 0) first_traced_wrong = traced;
        ++traced;
    });
    EXPECT_EQ(traced, count) << "packets in the trace";
    EXPECT_EQ(traced_wrong, 0u) << "first packet the trace does not hold as sent: step " << first_traced_wrong;
}

}  // namespace
