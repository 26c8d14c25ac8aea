/*
 * Answers the console's HTTP requests and feeds its event stream. Owner threads bring polls and
 * states, which go into the slots, the history and the event hub; requests on the server's thread
 * read those or hand a write to a board's owner. Such a write parks its reply in a table of
 * pending answers, and the owner's result later finds it there by the slot number carried in the
 * job. The slots and the table have a lock each, and neither is held while a reply is called or an
 * event is added.
 */
#include "gateway/web/web_api.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "gateway/core/clock.hpp"
#include "gateway/core/commands.hpp"
#include "gateway/core/json_text.hpp"
#include "gateway/core/layout.hpp"
#include "gateway/core/log.hpp"
#include "gateway/core/point_values.hpp"
#include "gateway/web/history.hpp"
#include "gateway/web/plot_preview.hpp"
#include "gateway/web/web_events.hpp"

namespace vmrgw::web {
namespace {

using Json = nlohmann::ordered_json;

// Enough for a few seconds of every point of 16 boards changing at 20 ms: a client that
// falls further behind gets a snapshot.
constexpr std::size_t event_capacity = 8192;

// Two values are one when equal, or both not a number (each poll of a NaN is no change).
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

Answer json_answer(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

Answer refusal(int status, const char* name, const std::string& message) {
    Json json;
    json["status"] = name;
    json["message"] = message;
    // The message may quote bytes from the request that are not UTF-8, say a decoded %FF. By
    // default dump throws on those; `replace` puts a replacement character instead.
    return json_answer(status, json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The picture vmrsim plot draws of the file, or loader's refusal of it.
Answer plot(std::string_view body) {
    PlotPreview preview = preview_plot(body);
    if (!preview.drawn) return refusal(422, "refused", preview.message);
    Answer answer;
    answer.content_type = "image/svg+xml";
    answer.body = std::move(preview.svg);
    answer.not_drawn = std::move(preview.not_drawn);
    return answer;
}

Answer bad_request(const std::string& message) { return refusal(400, "bad_request", message); }
Answer not_found(const std::string& message) { return refusal(404, "not_found", message); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded ('+' too, as a blank, in a query); false for a '%' without two hex digits.
bool percent_decoded(std::string_view text, bool query, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text: "%4" at the end is refused, while "%41" of
            // length 3 passes, as 0 + 2 < 3.
            if (i + 2 >= text.size()) return false;
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            // "%2F" gives 2 * 16 + 15 = 47, a '/'.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (query && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return true;
}

// A whole decimal number as written plainly (no sign, no leading zero), at most `most`.
std::optional<long> whole_number(std::string_view text, long most) {
    long value = 0;
    // Nine digits at most fit any `long`, even one of 32 bits. "0" is taken, "007" is not.
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "12a" is caught by `end`. It
    // does take a minus sign, hence the test for a negative value.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > most) return std::nullopt;
    return value;
}

}  // namespace

// The state shared by the owner threads and the server's thread. The owners get the addresses of
// `watch` and `sink`, so the object must not move and must outlive their last call.
struct Api::Parts {
    Parts(const Config& config, const std::vector<BoardOwner*>& owners);

    // Owner threads.
    static void on_polled(void* self, std::size_t board, std::size_t point, bool good, double value);
    static void on_state(void* self, std::size_t board, cmdlib::Status status, std::uint32_t changes);
    static void on_result(void* self, const WriteResult& result);

    // The server's thread.
    void write_boards(std::string& out) const;
    Answer history(std::string_view query) const;
    void write(std::size_t board, std::string_view name, std::string_view body, Reply& reply);
    void text(std::size_t board, std::string_view body, Reply& reply);
    void download(std::size_t board, std::string_view body, Reply& reply);
    // Hands `job` to the board's owner with `reply` kept until its result comes; a job
    // that cannot be handed over is answered at once.
    void submit(std::size_t board, WriteJob&& job, bool text, Reply& reply);
    // The result is a place in config.boards, not the board's number.
    std::optional<std::size_t> board_index(std::string_view number) const;

    const Config& config;
    std::vector<BoardOwner*> owners;
    // How old a polled value may be is judged with this limit, in write_boards through fresh().
    const std::int64_t wait_limit_ns;
    PollWatch watch{&on_polled, &on_state, this};
    ResultSink sink{&on_result, this};

    // Here the time is that of the wall clock, for showing; whether a value is fresh is judged
    // from the owner's own record.
    struct PointSlot {
        bool has = false;  // a poll gave a value
        double value = 0;  // the last one, as its type holds it
        std::int64_t epoch_ns = 0;
    };
    struct BoardSlot {
        int state = no_state;
        std::int64_t state_epoch_ns = 0;
        std::vector<PointSlot> points;
    };
    mutable std::mutex lock;  // the slots, from the owner threads
    std::vector<BoardSlot> boards;
    EventLog hub;
    History kept;

    // The answers awaited from the owners: one per job an owner may hold (its queue and
    // the job under way), so that their number is bounded.
    struct Pending {
        // Marks a slot as taken from before the job is handed over until its result comes or the
        // owner turns it down.
        bool used = false;
        bool text = false;
        Reply reply;
    };
    // Apart from `lock`, so that polls do not wait for requests looking for a slot.
    std::mutex pending_lock;
    std::vector<Pending> pending;
};

Api::Parts::Parts(const Config& config_in, const std::vector<BoardOwner*>& owners_in)
    : config(config_in),
      owners(owners_in),
      wait_limit_ns(config_in.wait_limit_ms * ns_per_ms),
      hub(event_capacity, [this](std::string& out) { write_boards(out); }),
      kept(config_in) {
    // Every slot is made here, before an owner can report: the callbacks index these vectors
    // without growing them.
    boards.resize(config.boards.size());
    for (std::size_t b = 0; b < boards.size(); ++b) boards[b].points.resize(config.boards[b].points.size());
    // Each board has a block of its own, so a busy board cannot use up another's slots. With a
    // queue of 16, three boards get 3 * 17 = 51 and board index 2 has 34 to 50.
    pending.resize(owners.size() * (write_queue_capacity + 1));
}

void Api::Parts::on_polled(void* self, std::size_t board, std::size_t point, bool good, double polled) {
    if (!good) return;  // the board's state tells of a failed poll
    auto& parts = *static_cast<Parts*>(self);
    const PointConfig& config = parts.config.boards[board].points[point];
    // A change the registers do not show (-2500.75 to -2500.8 on an int32) is none.
    double value = polled;
    // A derived point has no register layout to be fitted to and keeps the polled value. For the
    // others a false drops the poll whole, from history and slot alike.
    if (!config.derived && !laid_value(config.layout, polled, value)) return;
    const std::int64_t epoch = epoch_ns_now();
    // Before the test for a change, so that the chart gets a steady value's samples too. The
    // history has its own locks and needs none here.
    parts.kept.add(board, point, epoch / 1'000'000, value);
    {
        const std::lock_guard<std::mutex> guard(parts.lock);
        PointSlot& slot = parts.boards[board].points[point];
        // The first value counts as a change whatever it is.
        const bool changed = !slot.has || !same(slot.value, value);
        slot.has = true;
        slot.value = value;
        slot.epoch_ns = epoch;
        // The slot already has the new time by now, so a snapshot can show a later time than the
        // last event did.
        if (!changed) return;
    }
    // Outside the lock on purpose: the hub's snapshot callback is write_boards, which takes the
    // same lock, and a thread may not take a std::mutex twice.
    parts.hub.add_value(parts.config.boards[board].number, config, value, epoch);
}

void Api::Parts::on_state(void* self, std::size_t board, cmdlib::Status status, std::uint32_t) {
    auto& parts = *static_cast<Parts*>(self);
    const std::int64_t epoch = epoch_ns_now();
    {
        const std::lock_guard<std::mutex> guard(parts.lock);
        parts.boards[board].state = static_cast<int>(status);
        parts.boards[board].state_epoch_ns = epoch;
    }
    // Sent on even when the state equals the last one; only values are compared.
    parts.hub.add_state(parts.config.boards[board].number, status, epoch);
}

void Api::Parts::on_result(void* self, const WriteResult& result) {
    auto& parts = *static_cast<Parts*>(self);
    Reply reply;
    bool text = false;
    {
        const std::lock_guard<std::mutex> guard(parts.pending_lock);
        // `origin` is the slot number submit wrote into the job.
        if (result.origin >= parts.pending.size()) return;
        Pending& pending = parts.pending[result.origin];
        // The reply is moved out and the slot freed under the lock, then called after it. Calling
        // it inside would make every request that looks for a slot wait for the answer to be
        // written.
        reply = std::move(pending.reply);
        text = pending.text;
        pending = Pending{};
    }
    // The status is 200 even when the write failed: the outcome is told in the body.
    if (reply) reply(json_answer(200, result_payload(outcome_of(result, text))));
}

// The boards as the console shows them: a read point with its last value (and when it
// came) and whether that is fresh as a Modbus read would find it; a write point with
// the last value written (null before any).
void Api::Parts::write_boards(std::string& out) const {
    // Only for judging freshness; the times written out come from the slots.
    const std::int64_t now = clock_ns();
    // Copies are taken so that no lock is held while text is written. The two vectors are reused
    // from board to board, which saves allocations.
    std::vector<PointSlot> slots;
    std::vector<PointValue> values;
    out += "{\"boards\":[";
    for (std::size_t b = 0; b < config.boards.size(); ++b) {
        const BoardConfig& board = config.boards[b];
        int state = no_state;
        {
            const std::lock_guard<std::mutex> guard(lock);
            slots = boards[b].points;
            state = boards[b].state;
        }
        {
            // Taken after the first lock is released, not inside it, so no order between the two
            // locks has to be kept. The two copies may differ by a poll that came in between.
            const BoardValues& held = owners[b]->values();
            const std::lock_guard<std::mutex> guard(held.lock);
            values = held.points;
        }
        if (b != 0) out += ',';
        out += "{\"number\":" + std::to_string(board.number) + ",\"unit\":" + std::to_string(board.unit) +
               ",\"state\":";
        out += state == no_state ? std::string("null")
                                 : "\"" + std::string(status_name(static_cast<cmdlib::Status>(state))) + "\"";
        out += board.text ? ",\"text\":true" : ",\"text\":false";
        out += ",\"points\":[";
        for (std::size_t p = 0; p < board.points.size(); ++p) {
            const PointConfig& point = board.points[p];
            if (p != 0) out += ',';
            out += "{\"name\":\"" + point.name + "\",\"access\":\"";
            out += point.read ? "read" : "write";
            out += "\",\"type\":\"";
            out += point.derived ? "settled" : layout_name(point.layout);
            out += "\",\"value\":";
            if (point.read) {
                const PointSlot& slot = slots[p];
                if (slot.has)
                    append_point_value(out, point, slot.value);
                else
                    out += "null";
                out += ",\"time\":";
                out += slot.has ? "\"" + utc_time(slot.epoch_ns) + "\"" : std::string("null");
                // A derived point is not polled by itself, so the owner's good flag decides
                // instead of its age. Without a value in the slot nothing is fresh, whatever the
                // owner's record says.
                const bool is_fresh =
                    slot.has && (point.derived ? values[p].good : fresh(values[p], point, wait_limit_ns, now));
                out += is_fresh ? ",\"fresh\":true}" : ",\"fresh\":false}";
            } else {
                // A negative taken_ns means that nothing was written yet. A coil's value is
                // written out by the int16 layout.
                if (values[p].taken_ns >= 0)
                    append_value(out, point.layout == Layout::coil ? Layout::int16 : point.layout, values[p].value);
                else
                    out += "null";
                out += '}';
            }
        }
        out += "]}";
    }
    out += "]}";
}

std::optional<std::size_t> Api::Parts::board_index(std::string_view number) const {
    // "3" may well give index 0, when board 3 is the first one configured. "03" and "16" find
    // nothing.
    const std::optional<long> wanted = whole_number(number, 15);
    if (!wanted) return std::nullopt;
    for (std::size_t b = 0; b < config.boards.size(); ++b)
        if (config.boards[b].number == *wanted) return b;
    return std::nullopt;
}

// ?board=0&point=axis1/position&seconds=60, each once, nothing else.
Answer Api::Parts::history(std::string_view query) const {
    std::optional<std::string> board_text, point_name, seconds_text;
    std::string key, value;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Cuts the pair off before anything is decoded, so that a "%26" inside a point's name is
        // not taken for a separator.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Lets "a=1&&b=2" and a trailing '&' pass.
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || !percent_decoded(pair.substr(0, equals), true, key) ||
            !percent_decoded(pair.substr(equals + 1), true, value))
            return bad_request("the query is board=N&point=NAME&seconds=S");
        std::optional<std::string>* slot = key == "board"     ? &board_text
                                           : key == "point"   ? &point_name
                                           : key == "seconds" ? &seconds_text
                                                              : nullptr;
        if (slot == nullptr) return bad_request("unknown parameter \"" + key + "\": the query is board=N&point=NAME&seconds=S");
        // A parameter given empty counts as given, so "board=&board=1" is refused as well.
        if (*slot) return bad_request("\"" + key + "\" is given twice");
        *slot = value;
    }
    if (!board_text || !point_name || !seconds_text) return bad_request("the query is board=N&point=NAME&seconds=S");
    const std::optional<long> seconds = whole_number(*seconds_text, config.web.history_s);
    if (!seconds || *seconds < 1)
        return bad_request("seconds is a whole number from 1 to " + std::to_string(config.web.history_s));
    // Tested apart from the lookup to tell two errors apart: "16" is a bad request, while "7"
    // without a board 7 is not found.
    if (!whole_number(*board_text, 15)) return bad_request("board is a board's number, 0 to 15");
    const std::optional<std::size_t> board = board_index(*board_text);
    if (!board) return not_found("no board " + *board_text + " is configured");
    const BoardConfig& config_board = config.boards[*board];
    for (std::size_t p = 0; p < config_board.points.size(); ++p) {
        if (config_board.points[p].name != *point_name) continue;
        if (!kept.kept(*board, p)) return bad_request(*point_name + " is a write point: it has no history");
        Answer answer;
        // The clock's nanoseconds become milliseconds, the unit of the samples: seconds=60 asks
        // for those from 60,000 ms ago on.
        kept.write_since(*board, p, epoch_ns_now() / 1'000'000 - *seconds * 1000, answer.body);
        return answer;
    }
    return not_found("board " + *board_text + " has no point " + *point_name);
}

// The slot is claimed and filled before the job goes to the owner, because the result may come on
// the owner's thread before owners[board]->submit even returns.
void Api::Parts::submit(std::size_t board, WriteJob&& job, bool text, Reply& reply) {
    std::size_t slot = pending.size();
    {
        const std::lock_guard<std::mutex> guard(pending_lock);
        // Only this board's own block is searched; on_result and the failure path below free its
        // slots.
        const std::size_t first = board * (write_queue_capacity + 1);
        for (std::size_t i = first; i < first + write_queue_capacity + 1; ++i)
            if (!pending[i].used) {
                slot = i;
                break;
            }
        if (slot != pending.size()) {
            pending[slot].used = true;
            pending[slot].text = text;
            // Moved only once a slot is found, so `reply` can still be called in the busy case
            // below.
            pending[slot].reply = std::move(reply);
        }
    }
    Outcome busy;
    busy.status = "busy";
    // Text lines and downloads have a reply of the board in their outcome, so a busy one says so
    // in the same shape.
    busy.has_reply = text;
    if (slot == pending.size()) {
        busy.message = "more than 16 writes are queued for the board";
        reply(json_answer(200, result_payload(busy)));
        return;
    }
    job.origin = slot;
    job.sink = &sink;
    const BoardOwner::Taken taken = owners[board]->submit(std::move(job));
    // From here on the answer belongs to on_result, and the slot must not be touched: it may
    // already serve another request.
    if (taken == BoardOwner::Taken::queued) return;
    Reply back;
    {
        const std::lock_guard<std::mutex> guard(pending_lock);
        // The owner did not take the job, so no result will free this slot. The reply is fetched
        // back and the slot cleared, or the board would lose one place for good.
        back = std::move(pending[slot].reply);
        pending[slot] = Pending{};
    }
    if (taken == BoardOwner::Taken::full) {
        busy.message = "more than 16 writes are queued for the board";
        back(json_answer(200, result_payload(busy)));
        return;
    }
    // Whatever is neither queued nor full is taken as the gateway's stopping, and the client gets
    // 503 instead of a busy outcome.
    back(refusal(503, "refused", "the gateway is stopping"));
}

void Api::Parts::write(std::size_t board, std::string_view name, std::string_view body, Reply& reply) {
    const BoardConfig& config_board = config.boards[board];
    std::size_t index = config_board.points.size();
    for (std::size_t p = 0; p < config_board.points.size(); ++p)
        if (config_board.points[p].name == name) index = p;
    if (index == config_board.points.size())
        return reply(not_found("board " + std::to_string(config_board.number) + " has no point " + std::string(name)));
    const PointConfig& point = config_board.points[index];
    if (point.read) return reply(not_found(std::string(name) + " is a read point: it takes no writes"));
    // With exceptions turned off, a body that is not JSON gives a discarded value, tested first
    // below.
    const Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    const char* shape = "the body is {\"value\": X}, X a number";
    // Exactly one member is allowed, so {"value": 1, "unit": 2} is refused rather than half
    // obeyed. A number in quotes is refused too.
    if (json.is_discarded() || !json.is_object() || json.size() != 1 || !json.contains("value") ||
        !json["value"].is_number())
        return reply(bad_request(json.is_discarded() ? std::string("not JSON: ") + shape : shape));
    const double value = json["value"].get<double>();
    WriteJob job;
    std::string why;
    // Checked before queueing, so a value the point cannot take is answered at once and uses no
    // slot. `job` is filled by the check itself.
    switch (check_write(point, index, config.modbus.word_order, value, job, why)) {
    case WriteCheck::send: break;
    // Nothing has to be sent to the board, yet the request was a valid one: the client sees
    // success.
    case WriteCheck::nothing: return reply(json_answer(200, R"({"status":"ok"})"));
    case WriteCheck::refused: {
        Outcome refused;
        refused.status = "refused";
        refused.message = why;
        return reply(json_answer(200, result_payload(refused)));
    }
    }
    submit(board, std::move(job), false, reply);
}

void Api::Parts::text(std::size_t board, std::string_view body, Reply& reply) {
    const Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    const char* shape = "the body is {\"line\": \"...\"}";
    if (json.is_discarded() || !json.is_object() || json.size() != 1 || !json.contains("line") ||
        !json["line"].is_string())
        return reply(bad_request(json.is_discarded() ? std::string("not JSON: ") + shape : shape));
    WriteJob job;
    job.text = json["line"].get<std::string>();
    const std::string why = text_line_refusal(job.text);
    // A bad line is a bad request, whereas a value refused in write() gets 200 with the refusal in
    // its outcome.
    if (!why.empty()) return reply(bad_request(why));
    submit(board, std::move(job), true, reply);
}

void Api::Parts::download(std::size_t board, std::string_view body, Reply& reply) {
    // The whole file is walked here first, so one that loader would refuse neither takes a slot
    // nor reaches the board in part.
    const std::string refused = load_file_refusal(body);
    if (!refused.empty()) return reply(refusal(422, "refused", refused));
    WriteJob job;
    job.download = true;
    // `body` is only a view of the request, while the job may wait in the queue after handle() has
    // returned; it needs its own copy.
    job.file = std::string(body);
    submit(board, std::move(job), true, reply);
}

Api::Api(const Config& config, const std::vector<BoardOwner*>& owners) : parts_(new Parts(config, owners)) {
    for (std::size_t b = 0; b < owners.size(); ++b) {
        // `b` comes back in every callback as the index into config.boards, so `owners` must be in
        // the same order as the boards.
        owners[b]->watch(&parts_->watch, b);
        if (config.boards[b].text) owners[b]->keep_text_replies(static_cast<std::size_t>(config.mqtt.text_reply_bytes));
    }
}

// The owners were given pointers into these parts, so none of them may call back once this runs.
Api::~Api() { delete parts_; }

// Each path through here answers once: directly, through method_is, or later from on_result for a
// queued job. The path is decoded before it is split, so a point name may be sent with its '/' as
// %2F.
void Api::handle(const Request& request, Reply reply) {
    Parts& parts = *parts_;
    std::string path;
    if (!percent_decoded(request.path, false, path)) return reply(bad_request("a '%' in the path without two hex digits"));
    // On a mismatch it has already answered with 405, so the caller just returns.
    const auto method_is = [&](std::string_view method) {
        if (request.method == method) return true;
        reply(refusal(405, "method_not_allowed", "this path takes " + std::string(method) + " only"));
        return false;
    };
    if (path == "/api/boards") {
        if (!method_is("GET")) return;
        Answer answer;
        parts.write_boards(answer.body);
        return reply(std::move(answer));
    }
    if (path == "/api/history") {
        if (!method_is("GET")) return;
        return reply(parts.history(request.query));
    }
    if (path == "/api/plot") {
        if (!method_is("POST")) return;
        return reply(plot(request.body));
    }
    constexpr std::string_view boards_prefix = "/api/boards/";
    if (path.starts_with(boards_prefix)) {
        const std::string_view rest = std::string_view(path).substr(boards_prefix.size());
        // Only the first slash splits: "2/points/axis1/position" gives the number "2" and
        // "/points/axis1/position", from which the point name "axis1/position" is cut with its own
        // slash whole.
        const std::size_t slash = rest.find('/');
        const std::string_view number = rest.substr(0, slash);
        const std::string_view what = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        const std::optional<std::size_t> board = parts.board_index(number);
        if (!board) return reply(not_found("no board " + std::string(number) + " is configured"));
        constexpr std::string_view points_prefix = "/points/";
        // An empty point name does not match and falls through to the last line's 404.
        if (what.starts_with(points_prefix) && what.size() > points_prefix.size()) {
            if (!method_is("POST")) return;
            return parts.write(*board, what.substr(points_prefix.size()), request.body, reply);
        }
        if (what == "/download") {
            // Asked before the method, so a board without text gives 404 even for a GET.
            if (!parts.config.boards[*board].text)
                return reply(not_found("board " + std::string(number) + " takes no download (text = false)"));
            if (!method_is("POST")) return;
            return parts.download(*board, request.body, reply);
        }
        if (what == "/text") {
            if (!parts.config.boards[*board].text)
                return reply(not_found("board " + std::string(number) + " has no text console (text = false)"));
            if (!method_is("POST")) return;
            return parts.text(*board, request.body, reply);
        }
    }
    reply(not_found("no such API"));
}

EventHub& Api::events() { return parts_->hub; }

}  // namespace vmrgw::web
