/*
 * Establishes who a console user is: it loads the users file into a list, takes name and password
 * from a Basic Authorization header, and compares the password with a stored crypt hash. That hash
 * is slow on purpose, so a cache keyed by a digest of the header can answer repeats, and a thread
 * pool can run checks off the caller's thread. A table of failures per address yields a growing
 * delay. The caller joins these pieces. The cache and the delay table take no lock, so calls on
 * one object must not overlap; the pool guards its queue and stop flag with a mutex.
 */
#include "gateway/web/web_auth.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include "platform/named_file.hpp"

namespace vmrgw::web {
namespace {

constexpr std::size_t longest_name = 64;
constexpr std::size_t longest_password = 1024;

// A name goes into the Authorization header before a ':' and into log lines.
bool valid_user_name(std::string_view name) {
    if (name.empty() || name.size() > longest_name) return false;
    // Spelled-out ASCII ranges keep the locale out of it. With ':' excluded, splitting credentials
    // at the first colon is unambiguous.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '@';
    });
}

// yescrypt ($y$) or sha512-crypt ($6$), as libcrypt takes it on this machine.
bool valid_hash(const std::string& hash) {
    if (!hash.starts_with("$y$") && !hash.starts_with("$6$")) return false;
    // Libcrypt judges the method and its parameters, so a hash this machine cannot compute is
    // refused at load, not at each login.
    const int verdict = crypt_checksalt(hash.c_str());
    return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_TOO_CHEAP;
}

// On failure content may hold a partial read. The size is checked after each block, so at most one
// block beyond the limit is ever held.
bool read_bounded(const std::string& path, std::string& content, std::string& reason) {
    const char* refused = nullptr;
    const int fd = platform::open_input_file(path.c_str(), refused);
    if (fd < 0) {
        reason = refused;
        return false;
    }
    content.clear();
    char block[16384];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The error text is taken before close(), which may overwrite errno.
            reason = std::strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0) break;
        content.append(block, static_cast<std::size_t>(got));
        if (content.size() > users_file_limit) {
            reason = "it is larger than 1 MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace

const char* role_name(Role role) { return role == Role::operator_role ? "operator" : "viewer"; }

// Bad lines are skipped and reported, so one run can show several errors. On false, users may
// still hold the good lines; the return value decides. A file with no entries loads as an empty
// list.
bool load_users(const std::string& path, std::vector<User>& users, std::vector<std::string>& errors) {
    users.clear();
    std::string content;
    std::string reason;
    if (!read_bounded(path, content, reason)) {
        errors.push_back(path + ": cannot read: " + reason);
        return false;
    }
    const std::size_t errors_before = errors.size();
    std::size_t start = 0;
    for (int line_number = 1; start < content.size(); ++line_number) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string_view line(content.data() + start, end - start);
        start = end + 1;
        const std::string where = path + ":" + std::to_string(line_number) + ": ";
        if (line.empty() || line.front() == '#') continue;
        const std::size_t first = line.find(':');
        // For "ann:viewer:HASH" the colons are at 3 and 10, so the role is the 10 - 3 - 1 = 6
        // characters from 4. Everything after the second colon is the hash, untrimmed.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            errors.push_back(where + "not NAME:ROLE:HASH");
            continue;
        }
        User user;
        user.name = line.substr(0, first);
        const std::string_view role = line.substr(first + 1, second - first - 1);
        user.hash = line.substr(second + 1);
        if (!valid_user_name(user.name)) {
            errors.push_back(where + "the name must be 1 to 64 letters, digits, '.', '_', '-' or '@'");
            continue;
        }
        if (role == "viewer") {
            user.role = Role::viewer;
        } else if (role == "operator") {
            user.role = Role::operator_role;
        } else {
            errors.push_back(where + "the role must be viewer or operator, not \"" + std::string(role) + "\"");
            continue;
        }
        if (!valid_hash(user.hash)) {
            errors.push_back(where + "the hash must be a yescrypt ($y$) or sha512-crypt ($6$) hash, as vmrgw "
                                     "--hash-password prints");
            continue;
        }
        const auto same = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == user.name; });
        if (same != users.end()) {
            errors.push_back(where + "user \"" + user.name + "\" is named twice");
            continue;
        }
        // Tested last, so only a valid, new user trips it. The break leaves later lines unchecked.
        if (users.size() == most_users) {
            errors.push_back(where + "more than " + std::to_string(most_users) + " users");
            break;
        }
        users.push_back(std::move(user));
    }
    return errors.size() == errors_before;
}

bool hash_password(std::string_view password, std::string& hash, std::string& reason) {
    // The same bounds as in password_matches, so no hash is made for a password that could never
    // log in. Crypt takes a C string and would stop at a NUL.
    if (password.size() > longest_password || password.find('\0') != std::string_view::npos) {
        reason = "a password must be at most 1024 bytes, without a NUL";
        return false;
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0 takes the library's default cost, and null random bytes make it draw its own, so
    // equal passwords get different hashes.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        reason = std::string("cannot make a salt: ") + std::strerror(errno);
        return false;
    }
    auto data = std::make_unique<crypt_data>();
    const std::string text(password);
    const char* made = crypt_rn(text.c_str(), setting, data.get(), sizeof *data);
    if (made == nullptr || made[0] == '*') {
        reason = std::string("cannot hash: ") + std::strerror(errno);
        return false;
    }
    hash = made;
    return true;
}

bool password_matches(std::string_view password, const std::string& hash) {
    if (password.size() > longest_password || password.find('\0') != std::string_view::npos) return false;
    // The work area is large (about 32 KiB): one per thread, made once.
    thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
    const std::string text(password);
    // The stored hash serves as the setting: crypt reads method, cost and salt from its front, so
    // the right password reproduces the whole string.
    const char* made = crypt_rn(text.c_str(), hash.c_str(), data.get(), sizeof *data);
    // The lengths must agree before CRYPTO_memcmp, whose time does not depend on where the bytes
    // differ.
    return made != nullptr && std::strlen(made) == hash.size() && CRYPTO_memcmp(made, hash.data(), hash.size()) == 0;
}

bool basic_credentials(std::string_view authorization, std::string& user, std::string& password) {
    constexpr std::string_view scheme = "Basic ";
    if (authorization.size() < scheme.size() ||
        strncasecmp(authorization.data(), scheme.data(), scheme.size()) != 0)
        return false;
    std::string_view encoded = authorization.substr(scheme.size());
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    // The bound is 4 * 1088 / 3 + 8 = 1458. The longest name, a colon and the longest password are
    // 1089 bytes, or 1452 encoded, so they fit.
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4 * (longest_password + longest_name) / 3 + 8)
        return false;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    if (length < 0) return false;
    // The block decoder counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(length);
    // "YTo=" decodes to a reported 3 bytes; dropping 1 leaves "a:", an empty password. At least 3
    // bytes are reported here, so the subtraction cannot wrap.
    if (encoded.ends_with("==")) size -= 2;
    else if (encoded.ends_with("=")) size -= 1;
    decoded.resize(size);
    // The first colon splits, since a password may contain more: "ann:x:y" gives "ann" and "x:y".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

std::size_t CredentialCache::KeyHash::operator()(const Key& key) const {
    std::size_t value = 0;
    // The key is a SHA-256 digest, already evenly spread, so its first bytes serve as the hash.
    std::memcpy(&value, key.data(), sizeof value);
    return value;
}

CredentialCache::Key CredentialCache::key_of(std::string_view authorization) {
    Key key{};
    unsigned int size = 0;
    EVP_Digest(authorization.data(), authorization.size(), key.data(), &size, EVP_sha256(), nullptr);
    return key;
}

// The pointer is into the map and lasts only until a later find() or remember() erases that entry.
// A hit does not extend the lifetime.
const CredentialCache::Entry* CredentialCache::find(std::string_view authorization, Clock::time_point now) {
    const auto found = entries_.find(key_of(authorization));
    if (found == entries_.end()) return nullptr;
    if (found->second.expires <= now) {
        entries_.erase(found);
        return nullptr;
    }
    return &found->second;
}

// Nothing here checks the password: call it only for a header that has already passed. Remembering
// the same header again renews its entry.
void CredentialCache::remember(std::string_view authorization, std::string user, Role role, Clock::time_point now) {
    if (entries_.size() >= most_entries) {
        // The one nearest its end goes first; expired ones go with it.
        std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
        if (entries_.size() >= most_entries)
            entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.expires < b.second.expires;
            }));
    }
    entries_[key_of(authorization)] = Entry{std::move(user), role, now + lifetime};
}

std::chrono::milliseconds LoginDelays::failed(const std::string& address, Clock::time_point now) {
    auto found = addresses_.find(address);
    if (found == addresses_.end()) {
        // The address whose last failure is oldest makes room, and its count is lost.
        if (addresses_.size() >= most_addresses)
            addresses_.erase(std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            }));
        found = addresses_.emplace(address, Failures{}).first;
    }
    Failures& failures = found->second;
    // The quiet spell runs from the latest failure, not the first. The count test skips a new
    // entry, which has no failure time yet.
    if (failures.count > 0 && now - failures.last >= forgotten_after) failures.count = 0;
    failures.last = now;
    if (failures.count < 16) ++failures.count;
    // The delay doubles: failures 1, 2, 3 give first times 1, 2, 4, cut at longest. Stopping the
    // count at 16 keeps the shift at 15 or less.
    return std::min<std::chrono::milliseconds>(first * (1 << (failures.count - 1)), longest);
}

CheckThreads::CheckThreads(int threads, std::size_t most_waiting) : most_waiting_(most_waiting) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

CheckThreads::~CheckThreads() { stop(); }

// False means the job was not queued and will never run, so the caller must answer for it. The
// limit counts waiting jobs, not running ones.
bool CheckThreads::submit(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_ || jobs_.size() >= most_waiting_) return false;
        jobs_.push_back(std::move(job));
    }
    woken_.notify_one();
    return true;
}

// Running jobs are finished, waiting ones dropped unrun. A job must not call this, as its thread
// would join itself. A repeated call finds nothing left to join, so the destructor may follow an
// explicit stop.
void CheckThreads::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    woken_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    // Dropped outside the lock: a job's captures may take locks of their own as they go.
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
    }
}

void CheckThreads::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            woken_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tested before the queue, so a stop does not wait for the backlog.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so other threads can submit and take jobs meanwhile. An exception
        // leaving a job would end the process.
        job();
    }
}

}  // namespace vmrgw::web
