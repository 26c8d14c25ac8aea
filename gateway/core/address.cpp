/*
 * Turns the configured listen address and client prefixes from text into checked values, and tests
 * a connected client's address against a prefix. parse_prefix fills a Prefix with network-order
 * bytes, a family and a bit count, which prefix_holds compares and ipv4_mapped inspects. The
 * functions share no state and report bad text by returning false, leaving the message to the
 * caller.
 */
#include "gateway/core/address.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vmrgw {
namespace {

bool parse_number(std::string_view text, long highest, long& number) {
    // Five digits hold 65535 and keep the sum far below overflow; leading zeros count towards
    // them, so "00080" gives 80 but "000080" is refused.
    if (text.empty() || text.size() > 5) return false;
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number <= highest;
}

}  // namespace

bool parse_listen(std::string_view text, std::string& host, std::uint16_t& port) {
    // The last colon splits off the port, so "[::1]:1502" gives "[::1]" and "1502".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = text.substr(0, colon);
    long number = 0;
    if (!parse_number(text.substr(colon + 1), 65535, number)) return false;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
        in6_addr ignored{};
        if (!inet_pton(AF_INET6, std::string(name).c_str(), &ignored)) return false;
    } else if (name.find(':') != std::string_view::npos) {
        return false;  // an IPv6 address needs its brackets, or the port is ambiguous
    }
    // An empty host would listen on every address: that must be asked for by name.
    if (name.empty()) return false;
    for (const char c : name)
        if (c <= ' ' || c == '/' || c == '[' || c == ']') return false;
    // The outputs are written only after every check has passed, so a refused text leaves both as
    // they were.
    host = name;
    port = static_cast<std::uint16_t>(number);
    return true;
}

bool parse_prefix(std::string_view text, Prefix& prefix) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    // Unlike parse_listen, this clears the output first, so a failed parse does not keep the
    // caller's earlier prefix.
    prefix = Prefix{};
    if (inet_pton(AF_INET, address.c_str(), prefix.bytes) == 1) {
        prefix.family = AF_INET;
        prefix.length = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), prefix.bytes) == 1) {
        prefix.family = AF_INET6;
        prefix.length = 128;
    } else {
        return false;
    }
    if (slash == std::string_view::npos) return true;
    long length = 0;
    if (!parse_number(text.substr(slash + 1), prefix.length, length)) return false;
    prefix.length = static_cast<int>(length);
    return true;
}

bool ipv4_mapped(const Prefix& prefix, std::string& ipv4) {
    in6_addr v6{};
    std::memcpy(v6.s6_addr, prefix.bytes, sizeof v6.s6_addr);
    if (prefix.family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    ipv4.clear();
    constexpr int mapped_bits = 96;  // the ::ffff: before the IPv4 address
    if (prefix.length < mapped_bits) return true;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
    ipv4 = std::string(text) + "/" + std::to_string(prefix.length - mapped_bits);
    return true;
}

bool prefix_holds(const Prefix& prefix, const sockaddr_storage& address) {
    const std::uint8_t* bytes = nullptr;
    int family = address.ss_family;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        bytes = v6.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        return false;
    }
    if (family != prefix.family) return false;
    // Whole bytes are compared first, then the leftover bits: a /20 compares 2 bytes, then 4 bits
    // under the mask 0xF0. Length 0 matches every address of the family.
    const int whole = prefix.length / 8;
    if (std::memcmp(bytes, prefix.bytes, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = prefix.length % 8;
    // A full-length prefix must end here, since bytes[whole] would lie past the address.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (prefix.bytes[whole] & mask);
}

std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

}  // namespace vmrgw
