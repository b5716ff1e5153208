#pragma once
// Whether a host name is written as an IP address: dotted-quad IPv4, or
// IPv6 in any of its textual forms (with or without the brackets of a URL
// or Host header, and with a zone after '%' where it is allowed).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

namespace ombix::core {

inline bool ipv4_literal(std::string_view host) {
    unsigned char address[sizeof(struct in_addr)];
    std::string text(host);
    return inet_pton(AF_INET, text.c_str(), address) == 1;
}

// `bracketed`: the address must stand in brackets ("[::1]", as in a Host
// header); otherwise brackets are optional. `zone`: a "%zone" suffix is
// allowed (and not checked).
inline bool ipv6_literal(std::string_view host, bool bracketed, bool zone) {
    bool has_brackets = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed && !has_brackets)
        return false;
    if (has_brackets)
        host = host.substr(1, host.size() - 2);
    if (std::size_t at = host.find('%'); zone && at != std::string_view::npos)
        host = host.substr(0, at);
    unsigned char address[sizeof(struct in6_addr)];
    std::string text(host);
    return inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace ombix::core
