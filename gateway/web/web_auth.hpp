// Who may use the web console: the users file (NAME:ROLE:HASH lines, HASH a crypt(3)
// hash), HTTP Basic credentials checked against it, the checks' own threads (a yescrypt
// check takes milliseconds and must not stall the server's thread), the credentials
// already found good, and the growing delay before a wrong password is answered.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway/web/web_api.hpp"

namespace vmrgw::web {

struct User {
    std::string name;
    Role role = Role::viewer;
    std::string hash;
};

inline constexpr std::size_t users_file_limit = std::size_t{1} << 20;
inline constexpr std::size_t most_users = 10000;

// Reads the users file at `path`. Each error is one line that names the file and its line
// ("web.users:3: ..."); false when there is any.
bool load_users(const std::string& path, std::vector<User>& users, std::vector<std::string>& errors);

const char* role_name(Role role);

// A yescrypt hash of `password` with a fresh random salt; false with the reason.
bool hash_password(std::string_view password, std::string& hash, std::string& reason);

// Whether `password` gives `hash` again (crypt_r, each thread with its own work area).
bool password_matches(std::string_view password, const std::string& hash);

// The user and password of an Authorization header's value "Basic BASE64"; false when it
// is not one.
bool basic_credentials(std::string_view authorization, std::string& user, std::string& password);

using Clock = std::chrono::steady_clock;

// Authorization values already checked good, by their SHA-256, for some minutes: a
// browser sends its credentials with every request, and each check takes milliseconds.
class CredentialCache {
public:
    struct Entry {
        std::string user;
        Role role = Role::viewer;
        Clock::time_point expires;
    };
    static constexpr std::size_t most_entries = 256;
    static constexpr std::chrono::minutes lifetime{5};

    const Entry* find(std::string_view authorization, Clock::time_point now);
    void remember(std::string_view authorization, std::string user, Role role, Clock::time_point now);

private:
    using Key = std::array<unsigned char, 32>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    static Key key_of(std::string_view authorization);
    std::unordered_map<Key, Entry, KeyHash> entries_;
};

// How long a client address waits for the answer to a wrong password: 0.25 s, doubling
// with each failure to 8 s; an address quiet for a minute starts again. The table holds
// the most recent addresses; the oldest is forgotten.
class LoginDelays {
public:
    static constexpr std::size_t most_addresses = 1024;
    static constexpr std::chrono::milliseconds first{250};
    static constexpr std::chrono::milliseconds longest{8000};
    static constexpr std::chrono::seconds forgotten_after{60};

    std::chrono::milliseconds failed(const std::string& address, Clock::time_point now);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    std::unordered_map<std::string, Failures> addresses_;
};

// A few threads that run the password checks, with a bounded queue: a job that does not
// fit is refused at once rather than left to grow the queue.
class CheckThreads {
public:
    CheckThreads(int threads, std::size_t most_waiting);
    ~CheckThreads();
    CheckThreads(const CheckThreads&) = delete;
    CheckThreads& operator=(const CheckThreads&) = delete;

    bool submit(std::function<void()> job);
    // Ends the threads after the job each is running; jobs still waiting are dropped.
    void stop();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable woken_;
    std::deque<std::function<void()>> jobs_;
    std::size_t most_waiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vmrgw::web
