// The Python module vmrkq500: the libraries' entry points under their own names, each
// expanded from the row that makes its C++ twin (cmdlib/catalogue.def, cmdunit/commands.def),
// with one docstring per family.
//
// How a call waits. Every call here runs the C++ checked twin, which makes the same
// accesses in the same order as the unchecked one, with the interpreter lock released and
// this thread's wait terms set (platform::ThreadWaits), holding its board's lock
// (board_locks.hpp) so that another thread's call on the board comes before or after it,
// never in between:
//  - vmrkq500.cmdlib and vmrkq500.cmdunit wait as the C++ entry points do, without a
//    limit (the thread's own limit is "none"), and say once, after 2 s on an empty bus,
//    that no board answers;
//  - vmrkq500.checked and vmrkq500.boardtext wait at most the process's wait limit.
// Every 10 ms of a wait the main thread takes the lock back for a moment and lets Python
// run its signal handlers: when one raises (Ctrl-C: KeyboardInterrupt), the wait ends as
// a time-out does, with nothing more written, and the call raises that exception. A
// request already handed over may still be answered; that late reply is never taken for
// a later request: the full library's next send clears REPLY_COUNT once the mailbox is
// free, and the compact unit's next send drops it as after a checked time-out.
//
// The libraries throw nothing and allocate nothing; this layer is where Python's objects
// and exceptions begin (pybind11 carries a raised Python exception as a C++ one).

#include "bindings.hpp"

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "board_locks.hpp"
#include "boardtext/boardtext.hpp"
#include "cmdlib/checked.hpp"
#include "cmdunit/checked.hpp"
#include "platform/board_memory.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/waits.hpp"

namespace py = pybind11;

namespace vmrpy {
namespace {

// A board or an axis as Python gives it: any integer (an int, or an object with
// __index__), whole, so that a number past the C++ parameter's type is refused for its
// range instead of being raised as a TypeError or taken for another number.
struct Number {
    py::object whole;
    long long value;  // the number, or the end of long long's range it lies beyond
};

}  // namespace
}  // namespace vmrpy

namespace pybind11::detail {
template <>
struct type_caster<vmrpy::Number> {
    PYBIND11_TYPE_CASTER(vmrpy::Number, const_name("int"));
    bool load(handle source, bool convert) {
        if (!source || PyFloat_Check(source.ptr())) return false;
        if (!convert && !PyLong_Check(source.ptr()) && !PyIndex_Check(source.ptr())) return false;
        PyObject* index = PyNumber_Index(source.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
        value.whole = reinterpret_steal<object>(index);
        value.value = overflow > 0   ? std::numeric_limits<long long>::max()
                      : overflow < 0 ? std::numeric_limits<long long>::min()
                                     : number;
        return true;
    }
};
}  // namespace pybind11::detail

namespace vmrpy {
namespace {

using platform::Status;

// Room for the longest reply a window can hold, and for the text a board sends back to
// one boardtext call (more raises BoardError "overflow").
constexpr std::size_t reply_room = 256;
constexpr std::size_t text_room = 65536;

unsigned long main_thread_ident = 0;
PyObject* board_error = nullptr;
PyObject* board_timeout = nullptr;

// --- Waits ---------------------------------------------------------------------------

enum class Terms : std::uint8_t {
    unlimited,  // as the unchecked C++ entry points: no limit, the no-board word
    limited,    // the process's wait limit
};

// The mailbox a call uses, as the library finds it: whose lock the call holds, and where
// a wait without limit says that no board answers.
struct Window {
    int board;  // as the message names it
    std::uint16_t segment;
    platform::Mailbox mailbox;
};
// The board is one of 0 to 15 (board_number): the same window in both libraries.
Window command_window(std::int16_t board) {
    return {board, static_cast<std::uint16_t>(platform::first_window_segment + board * 0x100),
            platform::Mailbox::command};
}
Window text_window(std::int16_t board) {
    return {board, static_cast<std::uint16_t>(platform::first_window_segment + board * 0x100),
            platform::Mailbox::character};
}

// --- Board and axis numbers ----------------------------------------------------------

// Every call takes a board 0 to 15 and an axis 0 to 31, and raises ValueError for any
// other before it touches anything: the C++ entry points would fold the board, or add
// the axis into the command word's kind bits, and so reach another board or axis.
std::int16_t number_in(const char* call, const char* what, const Number& number, int last) {
    if (number.value < 0 || number.value > last)
        throw py::value_error(std::string(call) + ": " + what + " " + py::str(number.whole).cast<std::string>() +
                              " is outside 0 to " + std::to_string(last) + "; nothing was sent");
    return static_cast<std::int16_t>(number.value);
}
std::int16_t board_number(const char* call, const Number& board) {
    return number_in(call, "board", board, platform::board_count - 1);
}
std::int16_t axis_number(const char* call, const Number& axis) {
    return number_in(call, "axis", axis, platform::axis_count - 1);
}

struct Waiting {
    PyThreadState* saved;
    bool main_thread;
    bool interrupted;
    bool say_no_board;
    Window window;
    std::int64_t first_asked_ns;
};

bool give_up(void* context) {
    Waiting& waiting = *static_cast<Waiting*>(context);
    if (waiting.say_no_board) {
        const std::int64_t now = platform::monotonic_ns();
        if (waiting.first_asked_ns < 0)
            waiting.first_asked_ns = now;
        else if (now - waiting.first_asked_ns >= platform::no_board_notice_ns &&
                 platform::command_window_reads_empty(waiting.window.segment))
            platform::say_no_board_answers(waiting.window.board);
    }
    // Python runs signal handlers in the main thread only: the others need not take the lock.
    if (!waiting.main_thread) return false;
    PyEval_RestoreThread(waiting.saved);
    const int raised = PyErr_CheckSignals();
    waiting.saved = PyEval_SaveThread();
    if (raised == 0) return false;
    waiting.interrupted = true;
    return true;
}

// A wait for another thread's call that went past the limit: no_board as the call's own
// wait would say it, on a window that reads as an empty bus.
Status timed_out_waiting_for(const Window& window) {
    if (platform::try_map_board_memory() != nullptr) return Status::timed_out;
    const bool empty = window.mailbox == platform::Mailbox::command
                           ? platform::command_window_reads_empty(window.segment)
                           : platform::character_window_reads_empty(window.segment);
    return empty ? Status::no_board : Status::timed_out;
}

// A signal handler's call on the board of the call it interrupted would wait for ever for
// that call's lock, or, let through, come between its request and its reply.
[[noreturn]] void raise_held(const Window& window) {
    const std::string message = "board " + std::to_string(window.board) + "'s " +
                                (window.mailbox == platform::Mailbox::command ? "command" : "character") +
                                " mailbox is held by the call of this thread that the signal handler interrupted";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
}

// Runs `call` (a C++ checked call) without the interpreter lock, on `terms`, holding the
// lock of the call's mailbox from before its first access to after its last.
template <typename Call>
Status run(Terms terms, Window window, Call call) {
    const unsigned long thread = PyThread_get_thread_ident();
    BoardLock* const lock = board_lock(window.segment, window.mailbox);
    if (lock != nullptr && lock->held_by(thread)) raise_held(window);
    Waiting waiting{nullptr, thread == main_thread_ident, false, terms == Terms::unlimited, window, -1};
    const platform::ThreadWaits waits{terms == Terms::unlimited, -1, give_up, &waiting};
    // A signal handler that give_up runs may make a call of its own: the terms of the call
    // it interrupted are put back after it.
    const platform::ThreadWaits* outer = platform::detail::thread_waits;
    waiting.saved = PyEval_SaveThread();
    platform::set_thread_waits(&waits);
    Status status = Status::ok;
    if (lock == nullptr) {
        status = call();
    } else if (!lock->take(thread)) {
        status = timed_out_waiting_for(window);
    } else {
        status = call();
        lock->release();
    }
    platform::set_thread_waits(outer);
    PyEval_RestoreThread(waiting.saved);
    if (waiting.interrupted) throw py::error_already_set();
    return status;
}

// --- Statuses as exceptions ----------------------------------------------------------

[[noreturn]] void raise_status(const char* call, int board, Status status) {
    PyObject* type = status == Status::timed_out || status == Status::no_board ? board_timeout : board_error;
    std::string message = std::string(call) + " on board " + std::to_string(board) + ": " +
                          platform::status_text(status) + " (" + platform::status_name(status) + ")";
    // Where the C++ programs end with the path and the reason, the message names them.
    if (status == Status::not_mapped) {
        const char* reason = platform::try_map_board_memory();
        message +=
            std::string(": ") + platform::board_memory_path() + ": " + (reason != nullptr ? reason : "mapped now");
    }
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("status") = platform::status_name(status);
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// An unchecked call returns what its C++ twin returns, a short reply's value included;
// it raises only where the C++ twin would end the program (in_use, not_mapped) or would
// drop the request without a word (refused).
void unchecked_outcome(const char* call, int board, Status status) {
    if (status != Status::ok && status != Status::short_reply) raise_status(call, board, status);
}
void checked_outcome(const char* call, int board, Status status) {
    if (status != Status::ok) raise_status(call, board, status);
}
void outcome(Terms terms, const char* call, int board, Status status) {
    if (terms == Terms::unlimited)
        unchecked_outcome(call, board, status);
    else
        checked_outcome(call, board, status);
}

// --- Entry points --------------------------------------------------------------------

// A sending entry point of a family with an axis (def_axis_send) or without (def_board_send).
template <typename... Rest, typename... Names>
void def_axis_send(py::module_& module, const char* name, const char* doc, Terms terms,
                   Status (*call)(std::int16_t, std::int16_t, Rest...), Names... names) {
    module.def(
        name,
        [name, terms, call](const Number& board_given, const Number& axis_given, Rest... rest) {
            const std::int16_t board = board_number(name, board_given);
            const std::int16_t axis = axis_number(name, axis_given);
            const Status status = run(terms, command_window(board), [&] { return call(board, axis, rest...); });
            outcome(terms, name, board, status);
        },
        doc, names...);
}

template <typename... Rest, typename... Names>
void def_board_send(py::module_& module, const char* name, const char* doc, Terms terms,
                    Status (*call)(std::int16_t, Rest...), Names... names) {
    module.def(
        name,
        [name, terms, call](const Number& board_given, Rest... rest) {
            const std::int16_t board = board_number(name, board_given);
            const Status status = run(terms, command_window(board), [&] { return call(board, rest...); });
            outcome(terms, name, board, status);
        },
        doc, names...);
}

template <typename T>
void def_report(py::module_& module, const char* name, const char* doc, Terms terms,
                Status (*call)(std::int16_t, std::int16_t, T&)) {
    module.def(
        name,
        [name, terms, call](const Number& board_given, const Number& axis_given) {
            const std::int16_t board = board_number(name, board_given);
            const std::int16_t axis = axis_number(name, axis_given);
            T value{};
            const Status status = run(terms, command_window(board), [&] { return call(board, axis, value); });
            outcome(terms, name, board, status);
            return value;
        },
        doc, py::arg("board"), py::arg("axis"));
}

#define VMRPY_DEF_ax_real def_axis_send
#define VMRPY_DEF_ax_none def_axis_send
#define VMRPY_DEF_ax_int def_axis_send
#define VMRPY_DEF_ax_long def_axis_send
#define VMRPY_DEF_ax_one def_axis_send
#define VMRPY_DEF_bd_int def_board_send
#define VMRPY_DEF_bd_long def_board_send
#define VMRPY_DEF_bd_single def_board_send
#define VMRPY_DEF_bd_real def_board_send

// The argument names of each family, as the C++ declarations give them.
#define VMRPY_NAMES_ax_real py::arg("board"), py::arg("axis"), py::arg("value")
#define VMRPY_NAMES_ax_none py::arg("board"), py::arg("axis")
#define VMRPY_NAMES_ax_int py::arg("board"), py::arg("axis"), py::arg("value")
#define VMRPY_NAMES_ax_long py::arg("board"), py::arg("axis"), py::arg("value")
#define VMRPY_NAMES_ax_one py::arg("board"), py::arg("axis")
#define VMRPY_NAMES_bd_int py::arg("board"), py::arg("value")
#define VMRPY_NAMES_bd_long py::arg("board"), py::arg("value")
#define VMRPY_NAMES_bd_single py::arg("board"), py::arg("value")
#define VMRPY_NAMES_bd_real py::arg("board"), py::arg("value")

// The docstrings: each family's packet in the words of cmdlib/cmdlib.hpp, with the opcode
// of the row put in.
#define VMRPY_PACKET_ax_real(op) "axis*256 + 0x2000 + 0x" #op ", then the value as a double: 10 bytes"
#define VMRPY_PACKET_ax_none(op) "axis*256 + 0x6000 + 0x" #op ": 2 bytes"
#define VMRPY_PACKET_ax_int(op) "axis*256 + 0x" #op ", then the value sign-extended to 32 bits: 6 bytes"
#define VMRPY_PACKET_ax_long(op) "axis*256 + 0x" #op ", then the value: 6 bytes"
#define VMRPY_PACKET_ax_one(op) "axis*256 + 0x" #op ", then the 32-bit integer 1: 6 bytes"
#define VMRPY_PACKET_bd_int(op) "0x" #op ", then the value sign-extended to 32 bits: 6 bytes"
#define VMRPY_PACKET_bd_long(op) "0x" #op ", then the value: 6 bytes"
#define VMRPY_PACKET_bd_single(op) "0x" #op ", then the value as a single: 6 bytes"
#define VMRPY_PACKET_bd_real(op) "0x2000 + 0x" #op ", then the value as a double: 10 bytes"
#define VMRPY_AXIS_AS_ax_none ""
#define VMRPY_AXIS_AS_ax_one ""
#define VMRPY_AXIS_AS_bd_int ", with the axis as its value"
#define VMRPY_VALUE_get_long "the 32-bit integer at bytes 2 to 5 of the board's reply, as an int"
#define VMRPY_VALUE_get_single "the single at bytes 2 to 5 of the board's reply, as a float"
#define VMRPY_VALUE_get_real "the double at bytes 2 to 9 of the board's reply, as a float"

#define VMRPY_SENDS(family, op) \
    "Sends the packet (" VMRPY_PACKET_##family(op) ") to the board's command mailbox; waits only for the " \
                                                   "mailbox to be free, not for the board to act."
#define VMRPY_REPORTS(family, op, request)                                                          \
    "Sends the packet of " #request "_" #op " (" VMRPY_PACKET_##request(op) VMRPY_AXIS_AS_##request \
        "), then returns " VMRPY_VALUE_##family                                                     \
        "; bytes that a short or missing reply does "                                               \
        "not fill read as 0."
#define VMRPY_WAITS_UNCHECKED                                                                                      \
    "\n\nWaits without a limit, as the C++ entry point does, with the interpreter lock released; Ctrl-C "          \
    "(KeyboardInterrupt) ends a wait, and a packet not yet handed over is then not sent. Raises BoardError where " \
    "the C++ entry point ends the program: the mailbox is owned by another program (status \"in_use\"), or the "   \
    "board memory cannot be mapped (\"not_mapped\")."
#define VMRPY_WAITS_CHECKED                                                                                      \
    "\n\nEach wait, for another thread's call on the board too, lasts at most the wait limit (set_wait_limit), " \
    "with the interpreter lock released; Ctrl-C (KeyboardInterrupt) ends it. A status other than ok raises "     \
    "BoardError, whose status attribute names it; timed_out and no_board raise BoardTimeout."

void define_cmdlib(py::module_& unchecked, py::module_& checked) {
#define CMDLIB_SEND(family, opcode)                                                                                   \
    VMRPY_DEF_##family(unchecked, #family "_" #opcode, VMRPY_SENDS(family, opcode) VMRPY_WAITS_UNCHECKED,             \
                       Terms::unlimited, &cmdlib::checked::family##_##opcode, VMRPY_NAMES_##family);                  \
    VMRPY_DEF_##family(checked, #family "_" #opcode, VMRPY_SENDS(family, opcode) VMRPY_WAITS_CHECKED, Terms::limited, \
                       &cmdlib::checked::family##_##opcode, VMRPY_NAMES_##family);
#define CMDLIB_REPORT(family, opcode, request)                                                                   \
    def_report(unchecked, #family "_" #opcode, VMRPY_REPORTS(family, opcode, request) VMRPY_WAITS_UNCHECKED,     \
               Terms::unlimited, &cmdlib::checked::family##_##opcode);                                           \
    def_report(checked, #family "_" #opcode,                                                                     \
               VMRPY_REPORTS(family, opcode,                                                                     \
                             request) " A short reply raises BoardError (\"short_reply\")." VMRPY_WAITS_CHECKED, \
               Terms::limited, &cmdlib::checked::family##_##opcode);
#include "cmdlib/catalogue.def"
}

// The compact unit's docstrings, in the words of cmdunit/cmdunit.hpp.
#define VMRPY_UNIT_PACKET_ax_none(op) "2 bytes, word axis*0x100 + 0x60" #op
#define VMRPY_UNIT_PACKET_ax_real(op) "10 bytes, word axis*0x100 + 0x20" #op ", then the double"
#define VMRPY_UNIT_PACKET_ax_one(op) "6 bytes, word axis*0x100 + 0x00" #op ", argument 1"
#define VMRPY_UNIT_RULES " A board outside 0 to 15 or an axis outside 0 to 31 raises ValueError, nothing sent."
#define VMRPY_UNIT_WAITS                                                                                      \
    "\n\nWaits without a limit, as the C++ routine does, with the interpreter lock released; Ctrl-C "         \
    "(KeyboardInterrupt) ends a wait. Raises BoardError where the C++ routine ends the program (\"in_use\", " \
    "\"not_mapped\")."

void define_cmdunit(py::module_& unit) {
#define CMDUNIT_SEND(family, opcode) \
    VMRPY_DEF_##family(unit, #family "_" #opcode,                                                                           \
             "Sends " VMRPY_UNIT_PACKET_##family(opcode) "; waits only for the mailbox to be free. REPLY_COUNT is " \
                                                         "left alone: an untaken reply stays until a take takes " \
                                                         "it." VMRPY_UNIT_RULES VMRPY_UNIT_WAITS,                \
             Terms::unlimited, &cmdunit::checked::family##_##opcode, VMRPY_NAMES_##family);
#define CMDUNIT_REPORT(family, opcode, request) \
    def_report(unit, #family "_" #opcode,                                                                       \
               "Sends the request of " #request "_" #opcode " (" VMRPY_UNIT_PACKET_##request(opcode)             \
               "), then takes the reply (clearing REPLY_COUNT) and returns the real at its bytes 2 to 9; bytes " \
               "that a short or missing reply does not fill read as 0." VMRPY_UNIT_RULES VMRPY_UNIT_WAITS,      \
               Terms::unlimited, &cmdunit::checked::family##_##opcode);
#include "cmdunit/commands.def"
}

// --- Transfer routines ---------------------------------------------------------------

// A length as the C++ routines take it; a length past their type stays one that they refuse.
std::uint16_t as_count(std::size_t length) {
    return length > std::numeric_limits<std::uint16_t>::max() ? std::numeric_limits<std::uint16_t>::max()
                                                              : static_cast<std::uint16_t>(length);
}

// The bytes of `data`: a bytes object is immutable, so they stay as they are while the
// call runs without the interpreter lock.
struct Data {
    const std::uint8_t* bytes;
    std::size_t length;
};
Data data_of(const py::bytes& data) {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

py::bytes bytes_of(const std::uint8_t* bytes, std::int16_t length) {
    return py::bytes(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length < 0 ? 0 : length));
}

void define_cmdlib_transfer(py::module_& module, Terms terms) {
    const char* waits = terms == Terms::unlimited ? VMRPY_WAITS_UNCHECKED : VMRPY_WAITS_CHECKED;
    const std::string send_doc = std::string(
                                     "Waits for the command mailbox to be free, copies the packet `data` (bytes, at "
                                     "most 255), clears REPLY_COUNT and writes the length last. A longer packet "
                                     "does not fit the mailbox: BoardError \"refused\", nothing written.") +
                                 waits;
    module.def(
        "send_command",
        [terms](const Number& board_given, const py::bytes& data) {
            const std::int16_t board = board_number("send_command", board_given);
            const Data packet = data_of(data);
            const Status status = run(terms, command_window(board), [&] {
                return cmdlib::checked::send_command(board, as_count(packet.length), packet.bytes);
            });
            outcome(terms, "send_command", board, status);
        },
        send_doc.c_str(), py::arg("board"), py::arg("data"));
    const std::string block_doc =
        std::string(
            "send_command for a block of 6-byte units: `data` (bytes) holds a whole number of them, at most 42; "
            "a length that is not a whole number of units raises ValueError, more units BoardError \"refused\".") +
        waits;
    module.def(
        "send_command_block",
        [terms](const Number& board_given, const py::bytes& data) {
            const std::int16_t board = board_number("send_command_block", board_given);
            const Data block = data_of(data);
            if (block.length % cmdlib::block_unit_bytes != 0)
                throw py::value_error("send_command_block: " + std::to_string(block.length) +
                                      " bytes are not a whole number of 6-byte units");
            const Status status = run(terms, command_window(board), [&] {
                return cmdlib::checked::send_command_block(board, as_count(block.length / cmdlib::block_unit_bytes),
                                                           block.bytes);
            });
            outcome(terms, "send_command_block", board, status);
        },
        block_doc.c_str(), py::arg("board"), py::arg("data"));
    const std::string receive_doc = std::string(
                                        "Waits until the board has finished the last command, then returns at most "
                                        "`capacity` bytes of its reply (bytes). Reading does not consume the reply.") +
                                    waits;
    module.def(
        "receive_reply",
        [terms](const Number& board_given, std::uint16_t capacity) {
            const std::int16_t board = board_number("receive_reply", board_given);
            std::uint8_t reply[reply_room];
            std::int16_t copied = 0;
            const auto room = static_cast<std::uint16_t>(capacity < reply_room ? capacity : reply_room);
            const Status status = run(terms, command_window(board),
                                      [&] { return cmdlib::checked::receive_reply(board, reply, room, copied); });
            outcome(terms, "receive_reply", board, status);
            return bytes_of(reply, copied);
        },
        receive_doc.c_str(), py::arg("board"), py::arg("capacity"));
}

void define_cmdunit_transfer(py::module_& unit) {
    unit.def(
        "put_packet",
        [](const Number& board_given, const py::bytes& data) {
            const std::int16_t board = board_number("put_packet", board_given);
            const Data packet = data_of(data);
            const Status status = run(Terms::unlimited, command_window(board), [&] {
                return cmdunit::checked::put_packet(board, as_count(packet.length), packet.bytes);
            });
            unchecked_outcome("put_packet", board, status);
        },
        "Waits for the mailbox to be free, copies the packet `data` (bytes, 1 to 255) and writes the count last; "
        "REPLY_COUNT is left alone. Another length does not fit the mailbox: BoardError \"refused\", nothing "
        "touched." VMRPY_UNIT_WAITS,
        py::arg("board"), py::arg("data"));
    unit.def(
        "take_reply",
        [](const Number& board_given, std::int16_t maximum) {
            const std::int16_t board = board_number("take_reply", board_given);
            std::uint8_t reply[reply_room];
            std::int16_t taken = 0;
            constexpr auto most = static_cast<std::int16_t>(reply_room);
            const std::int16_t room = maximum < most ? maximum : most;
            const Status status = run(Terms::unlimited, command_window(board),
                                      [&] { return cmdunit::checked::take_reply(board, room, reply, taken); });
            unchecked_outcome("take_reply", board, status);
            return bytes_of(reply, taken);
        },
        "Waits until the board has finished the last command, then takes its reply: returns at most `maximum` "
        "bytes (bytes) and clears REPLY_COUNT, dropping anything beyond the maximum. With no reply waiting it "
        "returns b\"\". A negative maximum acts as 0." VMRPY_UNIT_WAITS,
        py::arg("board"), py::arg("maximum"));
}

// --- The text channel ----------------------------------------------------------------

// The board's text is bytes 1 to 255, one character each: Latin-1 both ways loses none.
std::string latin1(const py::str& text, const char* what) {
    const std::string bytes = py::bytes(text.attr("encode")("latin-1"));
    if (bytes.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a NUL character");
    return bytes;
}

py::str text_of(const char* text, std::size_t length) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(length), nullptr));
}

void define_boardtext(py::module_& text) {
    text.def(
        "command",
        [](const Number& board_given, const py::str& line) {
            const std::int16_t board = board_number("boardtext.command", board_given);
            const std::string sent = latin1(line, "line");
            char reply[text_room];
            std::size_t length = 0;
            const Status status = run(Terms::limited, text_window(board), [&] {
                return boardtext::command(board, sent.c_str(), reply, sizeof reply, length);
            });
            checked_outcome("boardtext.command", board, status);
            return text_of(reply, length);
        },
        "Sends the characters of `line` and a carriage return through CHAR_IN, one at a time as the board takes "
        "them, and returns every character the board sent back (its echo included) until everything sent has "
        "been taken, BUSY is clear and CHAR_OUT is empty. Characters are Latin-1 (one byte each)."
        "\n\nEach wait, a stretch in which no character moves either way, lasts at most the wait limit; Ctrl-C "
        "(KeyboardInterrupt) ends it. A status other than ok raises BoardError (\"overflow\": more than 65536 "
        "characters came back), timed_out and no_board BoardTimeout; a board outside 0 to 15 raises ValueError.",
        py::arg("board"), py::arg("line"));
    text.def(
        "download",
        [](const Number& board_given, const py::object& path, const py::str& command) {
            const std::int16_t board = board_number("boardtext.download", board_given);
            const std::string file = py::bytes(py::module_::import("os").attr("fsencode")(path));
            if (file.find('\0') != std::string::npos) throw py::value_error("path holds a NUL character");
            const std::string sent = latin1(command, "command");
            char reply[text_room];
            std::size_t length = 0;
            const Status status = run(Terms::limited, text_window(board), [&] {
                return boardtext::download(board, sent.c_str(), file.c_str(), reply, sizeof reply, length);
            });
            checked_outcome("boardtext.download", board, status);
            return text_of(reply, length);
        },
        "Sends what `loader /Ccommand path` sends, in the same order and at the same pace: the command and its "
        "carriage return (nothing when it is empty), then the file, one byte each time STATUS shows "
        "READY_FOR_DATA, with the HP-GL plotter's device-control sequences taken out and Ctrl-Z as the end mark. "
        "Returns the board's characters, collected as command does."
        "\n\nEach wait lasts at most the wait limit; Ctrl-C (KeyboardInterrupt) ends it. A status other than ok "
        "raises BoardError (\"unreadable\": the file cannot be opened or read, or holds a device-control sequence "
        "that is not whole; nothing more was sent after the failure, and no end mark), timed_out and no_board "
        "BoardTimeout.",
        py::arg("board"), py::arg("path"), py::arg("command") = "");
}

// --- The wait limit ------------------------------------------------------------------

void set_wait_limit(double seconds) {
    // Whole milliseconds, rounded away from 0 so that a small limit still waits and a
    // small negative one is still no limit.
    const double milliseconds = seconds < 0 ? std::floor(seconds * 1000.0) : std::ceil(seconds * 1000.0);
    if (!std::isfinite(seconds) || std::fabs(milliseconds) > 9.0e15)
        throw py::value_error("set_wait_limit: seconds must be a finite number (below 0: no limit)");
    platform::set_wait_limit(std::chrono::milliseconds(static_cast<long long>(milliseconds)));
}

double wait_limit() { return static_cast<double>(platform::wait_limit().count()) / 1000.0; }

py::module_ submodule(py::module_& module, const char* name, const char* doc) {
    py::module_ sub = module.def_submodule(name, doc);
    // So that `import vmrkq500.cmdlib` and `from vmrkq500.cmdlib import ...` find it too.
    py::module_::import("sys").attr("modules")[py::str(std::string("vmrkq500.") + name)] = sub;
    return sub;
}

}  // namespace

void define_module(py::module_& module) {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    module.doc() =
        "The VMR-KQ500 board from Python: the command libraries' entry points under their own names, with the "
        "arguments of the C++ ones in the same order (board, axis, value).\n\n"
        "  cmdlib    every binary command of the board, and the transfer routines (bytes in and out)\n"
        "  cmdunit   the compact command unit's seven commands and its transfer routines\n"
        "  checked   the checked twins of cmdlib: each wait bounded by the wait limit, a status other than ok "
        "raised as BoardError\n"
        "  boardtext the board's text commands: command(board, line), download(board, path, command)\n\n"
        "The board memory is the file named by VMR_MEMORY (a simulated board's region), or /dev/mem; it is "
        "mapped on the first call, so set VMR_MEMORY before it. Waits release the interpreter lock, and Ctrl-C "
        "(KeyboardInterrupt) ends them. Calls on one board from several threads are whole and take turns (each "
        "holds the lock of the board's command or character mailbox from its request to its reply); calls on "
        "different boards run side by side.";

    py::dict error_attributes;
    error_attributes["status"] = py::none();
    board_error = PyErr_NewExceptionWithDoc(
        "vmrkq500.BoardError",
        "A board call that did not end with the status ok. Its attribute `status` names the status: "
        "\"timed_out\", \"no_board\", \"short_reply\", \"overflow\", \"in_use\", \"not_mapped\", \"refused\" or "
        "\"unreadable\".",
        PyExc_Exception, error_attributes.ptr());
    if (board_error == nullptr) throw py::error_already_set();
    const py::tuple timeout_bases = py::make_tuple(py::handle(board_error), py::handle(PyExc_TimeoutError));
    board_timeout = PyErr_NewExceptionWithDoc(
        "vmrkq500.BoardTimeout",
        "A wait that went past the wait limit (status \"timed_out\"), or did so on a window that reads as an "
        "empty bus (\"no_board\"): a send then wrote nothing, and a late reply is never taken for a later request.",
        timeout_bases.ptr(), nullptr);
    if (board_timeout == nullptr) throw py::error_already_set();
    module.add_object("BoardError", py::handle(board_error));
    module.add_object("BoardTimeout", py::handle(board_timeout));

    module.def("set_wait_limit", &set_wait_limit,
               "Sets how long each wait of a checked call (vmrkq500.checked, boardtext) may last, for the whole "
               "process, in seconds: 5 unless set; 0: do not wait (a mailbox not free at once times out); below 0: "
               "no limit. Kept in whole milliseconds.",
               py::arg("seconds"));
    module.def("wait_limit", &wait_limit, "The wait limit in seconds (below 0: no limit).");

    py::module_ unchecked = submodule(
        module, "cmdlib",
        "Every binary command of the board as an entry point of its own, named after its family and opcode "
        "(ax_real_15 is the family ax_real with opcode 0x15), taking the board number, then the axis, then the "
        "value. A sending entry point builds a 2-, 6- or 10-byte packet and hands it to the board's command "
        "mailbox; a reporting one sends its request and returns the value of the board's reply. A board outside "
        "0 to 15 or an axis outside 0 to 31 raises ValueError, with nothing sent. Waits have no limit, as in C++; "
        "Ctrl-C ends them.");
    py::module_ checked = submodule(module, "checked",
                                    "The checked twins of vmrkq500.cmdlib: the same names, arguments and bytes on "
                                    "the wire, each wait bounded by the wait limit, and a status other than ok "
                                    "raised as BoardError (BoardTimeout for timed_out and no_board).");
    define_cmdlib(unchecked, checked);
    define_cmdlib_transfer(unchecked, Terms::unlimited);
    define_cmdlib_transfer(checked, Terms::limited);

    py::module_ unit =
        submodule(module, "cmdunit",
                  "The compact command unit: seven commands of the full library under the same names, over transfer "
                  "routines with rules of their own: sending leaves an untaken reply in place, taking a reply clears "
                  "REPLY_COUNT.");
    define_cmdunit(unit);
    define_cmdunit_transfer(unit);

    py::module_ text = submodule(module, "boardtext",
                                 "The board's own text command language through the character mailbox, with the "
                                 "checked calls' wait limit and statuses.");
    define_boardtext(text);
}

}  // namespace vmrpy
