// A board that answers after random delays of 0 to 20 ms: the waits, which sleep between
// their polls once a wait has lasted a while, still give it every packet and every
// character once, in order, and take every reply and echo it sends.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <random>
#include <thread>

#include "support/board_process.hpp"
#include "support/catalogue_rows.hpp"
#include "support/char_board.hpp"
#include "support/program_output.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Takes the generator by reference, so each call moves its sequence on and the fixed seed in each
// caller gives the same run of delays every time.
void random_pause(std::mt19937& random) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
}

// The board's pause falls inside the answer callback, which serve_packets calls after logging the
// packet and before freeing the mailbox, so the host finds the mailbox taken for the whole delay.
TEST(SlowBoard, EveryPacketAndReplyOfTheLibraryInOrder) {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        std::mt19937 random(7);
        vmrtest::serve_packets(bytes, 0, log, [&](const std::vector<std::uint8_t>& packet) {
            random_pause(random);
            return vmrtest::real_reply(packet, static_cast<double>(packet.size()));
        });
    });
    setenv("VMR_MEMORY", region.path().c_str(), 1);
    std::vector<std::vector<std::uint8_t>> sent;
    std::size_t wrong_results = 0;
    for (int i = 0; i < 300; ++i) {
        // Steps of 7 mix the rows instead of taking neighbours in turn: i = 0, 1, 2 give 0, 7 and
        // 14 before the remainder by the table's size.
        const auto& row = vmrtest::catalogue_rows[static_cast<std::size_t>(i * 7) % std::size(vmrtest::catalogue_rows)];
        vmrtest::CallArguments arguments;
        arguments.axis = static_cast<std::int16_t>(i % 32);
        arguments.double_value = i;
        const std::uint64_t result = vmrtest::catalogue_calls[&row - vmrtest::catalogue_rows](arguments);
        const auto packet = vmrtest::expected_packet(row, arguments);
        sent.push_back(packet);
        // The board's reply carries the request's length as its value.
        const double length = static_cast<double>(packet.size());
        // The board works the value out from the packet it received, so a reply meant for a
        // request of another length would show here.
        if (row.is_reporting() && result != vmrtest::expected_result_bits(row, std::bit_cast<std::uint64_t>(length)))
            ++wrong_results;
    }
    while (vmrtest::load(region.bytes(), 0x900) != 0) std::this_thread::sleep_for(1ms);
    // serve_packets logs a packet before it clears 0x900, so once the wait above ends the log
    // holds the last packet too.
    EXPECT_EQ(vmrtest::packets_in(board.log()), sent);
    EXPECT_EQ(wrong_results, 0u);
}

TEST(SlowBoard, EveryCharacterOfALoadFileAndEveryEchoInOrder) {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        std::mt19937 random(11);
        vmrtest::CharBoardBehaviour behaviour;
        behaviour.initial_status = vmrtest::ready_for_data_bit;
        behaviour.echo = true;
        behaviour.on_character = [&](std::uint8_t, vmrtest::CharBoardState&) { random_pause(random); };
        vmrtest::serve_characters(bytes, 0, log, behaviour);
    });
    std::string text;
    // Adjacent letters differ, so a swapped pair or a dropped letter changes the text: i = 25
    // gives Z and i = 26 gives A again.
    for (int i = 0; i < 150; ++i) text += static_cast<char>('A' + i % 26);
    const vmrtest::TempFile file(text, "plot.hpgl");
    // The pauses for the 150 characters add up to 3 s at most, well inside the 60 s limit.
    const auto result = vmrtest::run_program({PROGRAM_loader, file.path}, region.path(), "", 60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = board.log();
    EXPECT_EQ(std::string(log.begin(), log.end()), text + "\x1A");
    EXPECT_NE(result.out.find(text), std::string::npos) << "every echo shown, in order";
}

}  // namespace
