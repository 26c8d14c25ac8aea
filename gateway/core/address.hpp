// Network addresses in the configuration: where the server listens (HOST:PORT) and
// which clients may write (address prefixes, as CIDR).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace vmrgw {

// "127.0.0.1:1502", "[::1]:1502", "localhost:1502": the host as getaddrinfo takes it
// (brackets removed) and the port 0 to 65535 (0: any free port).
bool parse_listen(std::string_view text, std::string& host, std::uint16_t& port);

// An address prefix: "192.168.1.0/24", "::1/128"; a bare address is its own /32 or /128.
struct Prefix {
    int family = 0;  // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};
    int length = 0;  // bits that must match
};
bool parse_prefix(std::string_view text, Prefix& prefix);

// Whether `prefix` is written as an IPv4-mapped IPv6 address (::ffff:a.b.c.d), which no
// client's address is compared as: `ipv4` is then the IPv4 form to write instead, or
// empty when the prefix is shorter than the mapped space and has none.
bool ipv4_mapped(const Prefix& prefix, std::string& ipv4);

// Whether the client at `address` lies in `prefix`. An IPv4 client seen through an IPv6
// listener (::ffff:a.b.c.d) is matched as the IPv4 address it is.
bool prefix_holds(const Prefix& prefix, const sockaddr_storage& address);

// "192.168.1.7" or "::1", for log lines.
std::string address_text(const sockaddr_storage& address);

}  // namespace vmrgw
