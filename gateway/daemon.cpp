/*
 * Sets up a board owner for each configured board and the enabled servers, then turns one poll
 * loop until a signal has come and every owner has finished. The signal descriptor and the wake
 * descriptor stand first in the poll set, with the Modbus server's own behind them. The order of
 * the setup matters: signals are blocked before threads exist, and the servers are opened before
 * the owners start. On a signal the loop keeps turning, so that writes already handed over still
 * get their answers.
 */
#include "gateway/daemon.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/clock.hpp"
#include "gateway/core/log.hpp"
#include "gateway/modbus/modbus_server.hpp"
#include "gateway/mqtt/mqtt_bridge.hpp"
#include "gateway/core/notify.hpp"
#include "gateway/web/web_api.hpp"
#include "gateway/web/web_server.hpp"

namespace vmrgw {
namespace {

constexpr std::int64_t longest_poll_ns = 1000 * ns_per_ms;
// How long the loop stays awake for a write's outcome before it sleeps in poll: a board
// that answers at once has handed the packet over well within it.
constexpr std::int64_t awake_for_outcome_ns = 200'000;

// Each owner is given this with the address of the eventfd's number, so that number must outlive
// the owners; wake is declared before them and is therefore destroyed after them. The eventfd adds
// up what is written, so several wakes before a turn count as one.
void wake_loop(void* context) {
    const std::uint64_t one = 1;
    (void)!write(*static_cast<int*>(context), &one, sizeof one);
}

// The loop's own descriptors, closed however it ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int run_gateway(const Config& config, const RegisterMap& map) {
    // Blocked before any thread starts, so that every thread leaves them to the loop.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone is a failed send, not the end
    Descriptor signals{signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK)};
    Descriptor wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (signals.fd < 0 || wake.fd < 0) {
        log_line("cannot start: %s", std::strerror(errno));
        return 1;
    }

    cmdlib::checked::set_wait_limit(std::chrono::milliseconds(config.wait_limit_ms));
    const std::int64_t started = clock_ns();
    const std::int64_t wait_limit_ns = config.wait_limit_ms * ns_per_ms;
    std::vector<std::unique_ptr<BoardOwner>> owners;
    std::vector<BoardOwner*> owner_list;
    for (const BoardConfig& board : config.boards) {
        owners.push_back(
            std::make_unique<BoardOwner>(board, config.modbus.word_order, wait_limit_ns, &wake_loop, &wake.fd));
        owner_list.push_back(owners.back().get());
    }
    std::unique_ptr<ModbusServer> server;
    std::string served = "no Modbus server";
    if (config.modbus.enabled) {
        server = std::make_unique<ModbusServer>(config, map, owner_list, started, wake.fd);
        std::string reason;
        if (!server->open(reason)) {
            log_line("%s", reason.c_str());
            return 1;
        }
        served = "Modbus TCP on " + server->listening();
    }
    // The console's API watches the owners' polls: made before they start. The server
    // ends before the API, and both before the owners.
    std::unique_ptr<web::Api> api;
    std::unique_ptr<web::WebServer> console;
    if (config.web.enabled) {
        api = std::make_unique<web::Api>(config, owner_list);
        console = std::make_unique<web::WebServer>(config, *api);
        std::string reason;
        if (!console->open(reason)) {
            log_line("%s", reason.c_str());
            return 1;
        }
        log_line("web console on %s", console->listening().c_str());
        served += ", web console";
    }
    // Declared after the owners, so that it ends before them.
    std::unique_ptr<MqttBridge> bridge;
    if (config.mqtt.enabled) {
        bridge = std::make_unique<MqttBridge>(config, owner_list);
        std::string reason;
        if (!bridge->start(reason)) {
            log_line("%s", reason.c_str());
            return 1;
        }
        served += ", MQTT broker " + bridge->broker();
    }
    log_line("started: %zu %s, %zu points, %s", config.boards.size(), config.boards.size() == 1 ? "board" : "boards",
             config.point_count(), served.c_str());
    // The owners start once every enabled server has opened: a failed open above returns 1 before
    // any owner was started.
    for (auto& owner : owners) owner->start();
    if (console) console->start();

    const std::int64_t watchdog_ns = watchdog_interval_ns();
    // Already past at the first turn, so the first poll does not sleep and the first watchdog
    // notice is considered at once.
    std::int64_t next_watchdog = started;
    bool ready = false;
    bool stopping = false;
    std::vector<pollfd> fds;
    for (;;) {
        std::int64_t now = clock_ns();
        std::int64_t until = now + longest_poll_ns;
        if (server) {
            const std::int64_t idle = server->next_deadline();
            if (idle >= 0) until = std::min(until, idle);
        }
        if (watchdog_ns > 0) until = std::min(until, next_watchdog);
        fds.clear();
        fds.push_back({signals.fd, POLLIN, 0});
        fds.push_back({wake.fd, POLLIN, 0});
        if (server) server->add_descriptors(fds);
        // Rounded up to whole milliseconds: 2.1 ms left becomes 3. Rounded down, the loop would
        // wake just short of the deadline and turn with a wait of 0 until it came. A deadline
        // already past gives 0.
        const std::int64_t wait_ms = std::max<std::int64_t>(0, (until - now + ns_per_ms - 1) / ns_per_ms);
        // An outcome awaited and come is answered at once; the descriptors are looked at
        // in the next turn (their revents stay 0 in this one).
        const bool outcome = server && server->await_outcome(awake_for_outcome_ns);
        if (!outcome && poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
            log_line("cannot wait: %s", std::strerror(errno));
            break;
        }
        // Read again, since the wait may have taken up to a second and the deadlines below are
        // judged by this time.
        now = clock_ns();
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            // The descriptor does not block, so the loop ends when no signal is left. Signals
            // after the first are read and dropped, which keeps the descriptor from staying
            // readable.
            while (read(signals.fd, &info, sizeof info) == sizeof info) {
                if (stopping) continue;
                stopping = true;
                log_line("stopping on SIG%s", sigabbrev_np(static_cast<int>(info.ssi_signo)));
                notify_stopping();
                // Taking ends before the owners are asked to stop, so that no new write is handed
                // to an owner that is ending.
                if (server) server->stop_taking();
                for (auto& owner : owners) owner->request_stop();
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // One read returns the whole count and sets it to zero, however many wakes came.
            std::uint64_t count = 0;
            (void)!read(wake.fd, &count, sizeof count);
        }
        if (server) {
            // Results come first, since they free connections to go on with their next frames.
            // Idle connections are judged last, after the bytes that came in this turn were
            // served.
            server->take_results(now);
            // The two descriptors of the loop itself are skipped, so that entry 0 here is the
            // server's first entry from add_descriptors.
            server->handle(fds.data() + 2, fds.size() - 2, now);
            server->close_idle(now);
        }
        if (!ready && !stopping &&
            std::all_of(owners.begin(), owners.end(), [](const auto& owner) { return owner->polled_once(); })) {
            ready = true;
            notify_ready();
            log_line("ready");
        }
        if (watchdog_ns > 0 && now >= next_watchdog) {
            // The next notice is set even when this one is withheld. A single owner that is not
            // alive holds the notice back, which lets the service manager act on a gateway whose
            // board thread hangs.
            next_watchdog = now + watchdog_ns;
            if (std::all_of(owners.begin(), owners.end(), [now](const auto& owner) { return owner->alive(now); }))
                notify_watchdog();
        }
        if (stopping &&
            std::all_of(owners.begin(), owners.end(), [](const auto& owner) { return owner->finished(); })) {
            // An owner may post its last result after take_results ran above and finish before
            // this check; one more round answers that client before the connections close.
            if (server) server->take_results(clock_ns());
            break;
        }
    }
    // Also reached when poll fails, in which case the owners were not yet asked to stop.
    if (console) console->stop();
    for (auto& owner : owners) owner->stop();
    if (server) server->close_all();
    if (bridge) bridge->stop();
    log_line("stopped");
    return 0;
}

}  // namespace vmrgw
