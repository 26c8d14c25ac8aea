#include "platform/board_memory.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/clock.hpp"
#include "platform/keyboard.hpp"

// The shared file is mapped MAP_SHARED, so the board's process sees the same bytes.

namespace platform {
namespace {

constexpr const char* physical_memory_path = "/dev/mem";
constexpr long dev_mem_offset = 0xD0000;

// The kernel's physical-memory device: character device 1:1, whatever its name.
constexpr unsigned physical_memory_major = 1;
constexpr unsigned physical_memory_minor = 1;

// Two threads that reach the region first at the same moment map it once; a claim holds
// it too (detail::hold_region).
std::mutex mapping;

// Guarded by `mapping`: whether the region was mapped from VMR_MEMORY, so that its path
// is looked at again (recheck_board_memory_path), and whether that path has been found
// to name another file or none, so that the mapping is not the region any more.
bool mapped_from_setting = false;
bool mapping_lost = false;

// Mappings replaced by a newer one, with their descriptors (and so the mailbox owners'
// locks on them): a call that another thread began on one ends there, on the file it
// began on, and no other program takes those mailboxes meanwhile. The last few stay as
// they are; an older one is turned into an empty bus in place and its file let go, so a
// gateway that sees its board's file made anew for ever keeps a few files open, not all.
struct RetiredMapping {
    volatile std::uint8_t* bytes;
    int descriptor;
};
constexpr std::size_t kept_as_they_are = 4;
RetiredMapping retired[kept_as_they_are] = {};
std::size_t retired_count = 0;

// When the region was mapped, which is the program's first access; -1 until then.
std::atomic<std::int64_t> mapped_ns{-1};

// The region's path as the fault message names it, copied when the region is mapped so
// that the signal handler reads only memory of its own.
char fault_path[4096];

// A SIGBUS inside the mapped region means that the file no longer backs it (it was
// truncated, or its disk cannot supply a page). Every later access would fault again, so
// the program ends: the terminal back as it was, one line, exit code 1. A SIGBUS elsewhere
// is none of ours and gets the default action, as if no handler had been set.
void on_region_fault(int signal_number, siginfo_t* info, void*) {
    const auto first = reinterpret_cast<std::uintptr_t>(detail::mapped_region.load(std::memory_order_relaxed));
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    // si_code > 0: a fault the kernel raised, whose address is where it happened.
    const bool in_region = info->si_code > 0 && first != 0 && address - first < board_memory_size;
    if (!in_region) {
        signal(signal_number, SIG_DFL);
        // A fault comes again when the handler returns; a SIGBUS that was sent is sent anew.
        if (info->si_code <= 0) raise(signal_number);
        return;
    }
    restore_keyboard();
    // One write of the whole line, composed here: stdio is not safe in a signal handler.
    char line[sizeof fault_path + 160];
    std::size_t length = 0;
    const auto put = [&](const char* text) {
        for (; *text != '\0' && length < sizeof line - 1; ++text) line[length++] = *text;
    };
    put(program_invocation_short_name);
    put(": board memory ");
    put(fault_path);
    put(" was cut short or cannot be backed by its disk");
    line[length++] = '\n';
    (void)!write(STDERR_FILENO, line, length);
    _exit(1);
}

// Called once the region is mapped from the setting: the handler above, unless the program
// has one of its own for SIGBUS. An ignored SIGBUS counts as none: the kernel ends a
// program on a memory fault whatever the disposition says.
void end_on_region_fault(const char* path) {
    std::strncpy(fault_path, path, sizeof fault_path - 1);
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) != 0) return;
    const bool own_handler =
        (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (own_handler) return;
    struct sigaction action {};
    action.sa_sigaction = on_region_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

void forget_owned_windows() {
    for (auto& windows : detail::owned_windows)
        for (auto& window : windows) window.store(nullptr, std::memory_order_relaxed);
}

// What this process owned was on the file mapped before.
void forget_owned_mailboxes() {
    forget_owned_windows();
    for (auto& mailboxes : detail::owned_mailboxes)
        for (auto& owned : mailboxes) owned.store(false, std::memory_order_relaxed);
}

// A file that reads as an empty bus (every byte 0xFF), mapped privately over an old
// mapping, so that writes stay in the process: made once, -1 if it cannot be.
int empty_bus() {
    static const int fd = [] {
        int made = memfd_create("vmr-empty-bus", MFD_CLOEXEC);
        std::uint8_t ones[4096];
        std::memset(ones, 0xFF, sizeof ones);
        for (std::uint32_t at = 0; made >= 0 && at < board_memory_size; at += sizeof ones)
            if (pwrite(made, ones, sizeof ones, at) != static_cast<ssize_t>(sizeof ones)) {
                close(made);
                made = -1;
            }
        return made;
    }();
    return fd;
}

// Keeps the mapping being replaced where calls begun on it can end. The oldest one kept
// becomes the empty bus in place, at once for every thread (MAP_FIXED replaces it whole),
// before its file is let go; a call still on it then ends as on a board gone.
void retire_mapping(volatile std::uint8_t* bytes, int descriptor) {
    if (retired_count == kept_as_they_are) {
        RetiredMapping& oldest = retired[0];
        void* place = const_cast<std::uint8_t*>(oldest.bytes);
        const int bus = empty_bus();
        const void* replaced =
            bus >= 0 ? mmap(place, board_memory_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, bus, 0)
                     : mmap(place, board_memory_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS,
                            -1, 0);
        // Should even that fail, the file stays mapped and open: still no access that faults.
        if (replaced != MAP_FAILED) close(oldest.descriptor);
        std::memmove(retired, retired + 1, sizeof retired - sizeof retired[0]);
        --retired_count;
    }
    retired[retired_count++] = {bytes, descriptor};
}

// A path that names again a file mapped before (a link turned back): that file's mailboxes
// are claimed anew through the new descriptor, which the old one's locks would refuse as
// another's. Calls still on the old mapping are this process's own.
void unlock_retired_copies(const struct stat& file) {
    for (std::size_t i = 0; i < retired_count; ++i) {
        struct stat info {};
        if (fstat(retired[i].descriptor, &info) != 0 || info.st_dev != file.st_dev || info.st_ino != file.st_ino)
            continue;
        struct flock all {};
        all.l_type = F_UNLCK;
        all.l_whence = SEEK_SET;
        (void)fcntl(retired[i].descriptor, F_OFD_SETLK, &all);
    }
}

[[noreturn]] void fail_to_map(const char* path, const char* reason) {
    std::fprintf(stderr, "%s: cannot map board memory %s: %s\n", program_invocation_short_name, path, reason);
    std::exit(1);
}

// Maps the region from the open `fd`, from `offset` on, and keeps `fd` as the region's.
// Returns nullptr, or why it could not (and `fd` is the caller's to close).
const char* map_descriptor(int fd, long offset) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return std::strerror(errno);
    if (S_ISREG(info.st_mode) && info.st_size < static_cast<off_t>(board_memory_size))
        return "it is smaller than 65536 bytes";
    void* mapped = mmap(nullptr, board_memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (mapped == MAP_FAILED) return std::strerror(errno);
    volatile std::uint8_t* before = detail::mapped_region.load(std::memory_order_relaxed);
    // Windows looked up, and mailboxes owned, in a region mapped before are not this one's.
    forget_owned_mailboxes();
    if (before != nullptr) retire_mapping(before, detail::region_descriptor);
    unlock_retired_copies(info);
    detail::region_descriptor = fd;
    detail::region_file_offset = offset;
    detail::region_is_file.store(S_ISREG(info.st_mode), std::memory_order_relaxed);
    mapping_lost = false;
    mapped_ns.store(monotonic_ns(), std::memory_order_release);
    detail::mapped_region.store(static_cast<volatile std::uint8_t*>(mapped), std::memory_order_release);
    return nullptr;
}

// Why the file that VMR_MEMORY named, open as `fd`, is not to be mapped, or nullptr.
// Whoever may write the region plays the board: a regular file must be this user's or
// root's, and not one the world may write (a group the site chose may); a device node
// can only have been made by root.
const char* untrusted(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return std::strerror(errno);
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return nullptr;
    if (!S_ISREG(info.st_mode)) return "it is neither a regular file nor a device";
    if (info.st_uid != geteuid() && info.st_uid != 0) return "it belongs to another user";
    if ((info.st_mode & S_IWOTH) != 0) return "anyone may write it";
    return nullptr;
}

// Maps the region from the file at `path`, from its byte 0. Returns nullptr, or why it
// could not.
const char* map_from(const char* path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const char* reason = map_descriptor(fd, 0);
    if (reason != nullptr) close(fd);
    return reason;
}

// Opens the setting's path once and decides from that descriptor what it maps: a path
// looked at before the open could be a link flipped in between. O_SYNC makes the kernel
// map /dev/mem uncached, as device memory must be; it can only be asked for at the open,
// so every path is opened with it, and nothing is written through the descriptor of a
// file, whose mapping it leaves as it is.
const char* map_from_setting() {
    const char* setting = std::getenv("VMR_MEMORY");
    const char* path = board_memory_path();
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_SYNC);
    if (fd < 0) return std::strerror(errno);
    const char* reason = untrusted(fd);
    if (reason == nullptr) reason = map_descriptor(fd, region_source(setting, fd).offset);
    if (reason != nullptr) {
        close(fd);
        return reason;
    }
    mapped_from_setting = true;
    end_on_region_fault(path);
    return nullptr;
}

// The same file: one inode, or one device under two names.
bool same_file(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

}  // namespace

namespace detail {

std::atomic<volatile std::uint8_t*> mapped_region{nullptr};
int region_descriptor = -1;
long region_file_offset = 0;
std::atomic<bool> region_is_file{false};
const BoardMemoryHooks* board_memory_hooks = nullptr;
std::atomic<volatile std::uint8_t*> owned_windows[2][256] = {};
std::atomic<bool> owned_mailboxes[2][16] = {};

void hold_region() { mapping.lock(); }
void release_region() { mapping.unlock(); }

const char* map_region_held() {
    if (mapped_region.load(std::memory_order_acquire) != nullptr && !mapping_lost) return nullptr;
    return map_from_setting();
}

volatile std::uint8_t* map_region() {
    if (const char* reason = try_map_board_memory()) fail_to_map(board_memory_path(), reason);
    return mapped_region.load(std::memory_order_acquire);
}

}  // namespace detail

RegionSource region_source(const char* setting, int descriptor) {
    if (setting == nullptr || setting[0] == '\0') return {physical_memory_path, dev_mem_offset, true};
    // The open followed any link, so a link to the device is the device too.
    struct stat info {};
    const bool physical = fstat(descriptor, &info) == 0 && S_ISCHR(info.st_mode) &&
                          major(info.st_rdev) == physical_memory_major && minor(info.st_rdev) == physical_memory_minor;
    return {setting, physical ? dev_mem_offset : 0, physical};
}

const char* board_memory_path() {
    const char* setting = std::getenv("VMR_MEMORY");
    return setting == nullptr || setting[0] == '\0' ? physical_memory_path : setting;
}

const char* try_map_board_memory() {
    const std::lock_guard<std::mutex> guard(mapping);
    return detail::map_region_held();
}

RegionPath recheck_board_memory_path(const char*& reason) {
    reason = nullptr;
    const std::lock_guard<std::mutex> guard(mapping);
    if (detail::board_memory_hooks != nullptr) return RegionPath::same;
    const bool was_mapped = detail::mapped_region.load(std::memory_order_acquire) != nullptr;
    if (was_mapped && !mapped_from_setting) return RegionPath::same;
    bool lost_now = false;
    if (was_mapped && !mapping_lost) {
        // The path is only looked at here; what is mapped is decided from the file opened.
        struct stat named {};
        struct stat mapped {};
        if (stat(board_memory_path(), &named) == 0 && fstat(detail::region_descriptor, &mapped) == 0 &&
            same_file(named, mapped))
            return RegionPath::same;
        // Claims find the region not mapped from now on, until a file is mapped anew.
        mapping_lost = true;
        lost_now = true;
        forget_owned_mailboxes();
    }
    if (!was_mapped || mapping_lost) {
        reason = map_from_setting();
        if (reason != nullptr) return lost_now ? RegionPath::lost : RegionPath::not_mapped;
        if (was_mapped) return RegionPath::mapped_anew;
    }
    return RegionPath::same;
}

const char* map_board_memory(const char* path) {
    const std::lock_guard<std::mutex> guard(mapping);
    const char* reason = map_from(path);
    if (reason == nullptr) mapped_from_setting = false;
    return reason;
}

const char* map_board_memory_from(int descriptor) {
    const std::lock_guard<std::mutex> guard(mapping);
    const int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::strerror(errno);
    const char* reason = map_descriptor(own, 0);
    if (reason != nullptr)
        close(own);
    else
        mapped_from_setting = false;
    return reason;
}

std::int64_t board_memory_mapped_ns() { return mapped_ns.load(std::memory_order_acquire); }

// The descriptor is set before the mapping's time is stored with release.
int board_memory_descriptor() { return board_memory_mapped_ns() >= 0 ? detail::region_descriptor : -1; }

void set_board_memory_hooks(const BoardMemoryHooks* hooks) {
    detail::board_memory_hooks = hooks;
    // The owned windows' table leads past the hooks: while they are set it stays empty.
    if (hooks != nullptr) forget_owned_windows();
}

}  // namespace platform
