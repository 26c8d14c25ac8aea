// The console's history and event hub in process: what they keep, in which order, and
// how they write it.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "gateway/core/json_text.hpp"
#include "gateway/web/history.hpp"
#include "gateway/web/web_events.hpp"

namespace vmrgw::web {
namespace {

// Exercises History, append_value and EventLog directly, comparing their output with exact JSON
// and event-stream text. The history tests build a one-board Config from points made here, fill
// the rings by board and point index, and read back from a given time. The event tests go through
// Hub, where a client takes a cursor from begin() and passes it to take(), which returns the
// cursor for the next call.
PointConfig read_point(const std::string& name, int every_ms, Layout layout = Layout::float64) {
    PointConfig point;
    point.name = name;
    point.read = true;
    point.every_ms = every_ms;
    point.layout = layout;
    return point;
}

// The board is the only one, so the tests address it as board 0 and its points by their place in
// the vector.
Config one_board(int history_s, std::vector<PointConfig> points) {
    Config config;
    config.web.history_s = history_s;
    BoardConfig board;
    board.points = std::move(points);
    config.boards.push_back(std::move(board));
    return config;
}

struct CapacityCase {
    int history_s;
    int every_ms;
    int points;
    std::size_t each;
};

// Per point history_s * 1000 / every_ms, at most a million; all points together at most
// 32 MiB, every point shortened alike.
TEST(WebHistory, CapacityIsBoundedPerPointAndInAll) {
    // The cases go from the plain quotient, 600 * 1000 / 100 = 6000, to the two limits: 3600 s at
    // 1 ms would be 3.6 million and is cut to a million, and four such points share the byte limit
    // equally.
    const CapacityCase cases[] = {
        {600, 100, 1, 6'000},
        {600, 1, 1, 600'000},
        {3600, 1, 1, 1'000'000},
        {3600, 1, 4, most_history_bytes / sizeof(Sample) / 4},
    };
    for (const CapacityCase& c : cases) {
        std::vector<PointConfig> points;
        for (int i = 0; i < c.points; ++i) points.push_back(read_point("p" + std::to_string(i), c.every_ms));
        const Config config = one_board(c.history_s, points);
        const History history(config);
        for (int i = 0; i < c.points; ++i)
            EXPECT_EQ(history.capacity(0, static_cast<std::size_t>(i)), c.each)
                << c.history_s << " s at " << c.every_ms << " ms, " << c.points << " points";
    }
}

TEST(WebHistory, AnswersTheLatestOldestFirstAfterTheRingWraps) {
    const Config config = one_board(1, {read_point("a", 100)});  // 10 samples
    History history(config);
    ASSERT_EQ(history.capacity(0, 0), 10u);
    // 25 samples into 10 places: the first 15 are overwritten, leaving times 1015 to 1024. Halves
    // are exact in binary, so their text is short and certain.
    for (int i = 0; i < 25; ++i) history.add(0, 0, 1000 + i, i + 0.5);
    std::string all;
    history.write_since(0, 0, 0, all);
    EXPECT_EQ(all,
              "{\"samples\":[[1015,15.5],[1016,16.5],[1017,17.5],[1018,18.5],[1019,19.5],[1020,20.5],[1021,21.5],"
              "[1022,22.5],[1023,23.5],[1024,24.5]]}");
    std::string recent;
    // The start time is inclusive: the sample at 1023 itself is returned.
    history.write_since(0, 0, 1023, recent);
    EXPECT_EQ(recent, "{\"samples\":[[1023,23.5],[1024,24.5]]}");
    std::string none;
    history.write_since(0, 0, 2000, none);
    EXPECT_EQ(none, "{\"samples\":[]}");
}

// The value is converted to the layout before it is written: 0.1 as float32 stays "0.1" without
// the digits of its widened double, and -2500.75 becomes -2501, not cut toward zero. 40000 is
// above int16's 32767, and JSON has no NaN, so both give null.
TEST(WebValues, AsTheTypeHoldsThem) {
    const struct {
        Layout layout;
        double value;
        const char* text;
    } cases[] = {
        {Layout::float64, 10000, "10000.0"},  {Layout::float64, -2.5, "-2.5"},
        {Layout::float64, 1e300, "1e+300"},   {Layout::float32, 0.1, "0.1"},
        {Layout::int32, -2500.75, "-2501"},   {Layout::int16, 40000, "null"},
        {Layout::float64, std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        std::string text;
        append_value(text, c.layout, c.value);
        EXPECT_EQ(text, c.text) << layout_name(c.layout) << " " << c.value;
    }
}

struct Hub {
    // The callback holds this, so a Hub must stay where it was built; the tests keep it as a local
    // and never copy it.
    explicit Hub(std::size_t capacity) : log(capacity, [](std::string& out) { out += "{\"boards\":[]}"; }) {
        log.on_new_events([this] { ++wakes; });
    }
    EventLog log;
    int wakes = 0;
};

TEST(WebEvents, WakesOncePerBatchAndHandsEventsOutInOrder) {
    const PointConfig point = read_point("axis1/position", 20);
    Hub hub(16);
    std::string out;
    std::uint64_t cursor = hub.log.begin(out);
    EXPECT_EQ(out, "event: snapshot\ndata: {\"boards\":[]}\n\n");
    out.clear();
    EXPECT_EQ(hub.log.take(cursor, out, 65536), cursor);
    EXPECT_EQ(out, "");
    hub.log.add_value(0, point, 1.5, 0);
    // Event times are in nanoseconds since 1970: 1'000'000 is the .001 second in the expected
    // text.
    hub.log.add_state(0, cmdlib::Status::timed_out, 1'000'000);
    // The second event found the first still untaken and raised no further wake; once take() has
    // handed both out, the next event wakes again.
    EXPECT_EQ(hub.wakes, 1);
    cursor = hub.log.take(cursor, out, 65536);
    EXPECT_EQ(out,
              "event: value\ndata: {\"board\":0,\"point\":\"axis1/position\",\"value\":1.5,"
              "\"time\":\"1970-01-01T00:00:00.000Z\"}\n\n"
              "event: state\ndata: {\"board\":0,\"state\":\"timed_out\",\"time\":\"1970-01-01T00:00:00.001Z\"}\n\n");
    hub.log.add_value(0, point, 2.5, 0);
    EXPECT_EQ(hub.wakes, 2);
}

TEST(WebEvents, AClientBehindWhatIsKeptGetsASnapshot) {
    const PointConfig point = read_point("a", 20);
    Hub hub(4);
    std::string out;
    const std::uint64_t cursor = hub.log.begin(out);
    for (int i = 0; i < 10; ++i) hub.log.add_value(0, point, i, 0);
    out.clear();
    // Ten events through a log of four: the client's next event is gone, so it gets a fresh
    // snapshot instead of the last four with a gap before them. The cursor moves past all ten, so
    // none of them is sent again after the snapshot.
    const std::uint64_t after = hub.log.take(cursor, out, 65536);
    EXPECT_EQ(out, "event: snapshot\ndata: {\"boards\":[]}\n\n");
    EXPECT_EQ(after, cursor + 10);
    // From there on, what comes next.
    hub.log.add_value(0, point, 42, 0);
    out.clear();
    hub.log.take(after, out, 65536);
    EXPECT_NE(out.find("\"value\":42.0"), std::string::npos) << out;
}

}  // namespace
}  // namespace vmrgw::web
