// Refuse requests whose Host header names anything but the viewer itself.
//
// The viewer serves a local port; without this check any web page the user
// visits could reach the archive through that port under its own host name
// (DNS rebinding).  Rebinding needs a host name, so an address written as an
// IP literal is always allowed (a viewer bound to 0.0.0.0 is opened by its
// address); of the names, only those the viewer is served under are.
#include <ombix/core/ip_literals.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server.hpp"

namespace ombix::server {

namespace {

const char* const DEFAULT_ALLOWED_HOSTS[] = {"localhost", "127.0.0.1", "::1"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A host name as compared: lower case, IPv6 brackets and one trailing dot
// removed.
std::string canonical_host(std::string_view name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name.size() > 1 && name.back() == '.')
        name.remove_suffix(1);
    std::string out(name);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Whether the host part of a Host header is an IP literal: a dotted-quad
// IPv4 address, or an IPv6 address in brackets.
bool ip_literal(std::string_view host) {
    return core::ipv6_literal(host, /*bracketed=*/true, /*zone=*/false) || core::ipv4_literal(host);
}

struct HostPart {
    std::string_view raw;  // as written in the header
    std::string name;      // as compared with the allowed names
};

// The host part of a Host header ("name", "name:port", "[v6]:port"), or
// nothing for a header that is not of that form.
std::optional<HostPart> host_of_header(std::string_view header) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
        header.remove_suffix(1);
    if (header.empty())
        return std::nullopt;
    std::string_view host = header, port;
    if (header.front() == '[') {
        auto close = header.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = header.substr(0, close + 1);
        std::string_view rest = header.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        auto colon = header.find(':');
        if (colon != std::string_view::npos) {
            if (header.find(':', colon + 1) != std::string_view::npos)
                return std::nullopt;  // a bare IPv6 address is no valid Host
            host = header.substr(0, colon);
            port = header.substr(colon + 1);
        }
    }
    if (host.empty() || !all_digits(port))
        return std::nullopt;
    return HostPart{host, canonical_host(host)};
}

}  // namespace

// frozenset of the canonical names; None gives the loopback names, a single
// text is one name.
nb::object allowed_host_set(nb::handle hosts) {
    nb::set names;
    auto add = [&](nb::handle h) {
        if (!nb::isinstance<nb::str>(h))
            tk::raise(PyExc_TypeError, "allowed_hosts must hold host names as text");
        std::string name = canonical_host(tk::utf8_view(h));
        names.add(nb::str(name.c_str(), name.size()));
    };
    if (hosts.is_none()) {
        for (const char* h : DEFAULT_ALLOWED_HOSTS)
            names.add(nb::str(h));
    } else if (nb::isinstance<nb::str>(hosts)) {
        add(hosts);
    } else {
        for (nb::handle h : hosts)
            add(h);
    }
    return nb::frozenset(names);
}

tk::Coro check_host_middleware(nb::object self, nb::object request, nb::object handler) {
    nb::object header = request.attr("headers").attr("get")("Host");
    bool allowed = false;
    // No header, one that is not text, or text without a UTF-8 form (lone
    // surrogates): refused.
    if (auto text = tk::try_utf8_view(header)) {
        if (auto host = host_of_header(*text)) {
            allowed = ip_literal(host->raw) ||
                      tk::contains(self.attr("allowed_hosts"), nb::str(host->name.c_str(), host->name.size()));
        }
    }
    if (!allowed)
        co_return failure_answer(self, "HOST_NOT_ALLOWED", nullptr, nb::handle(), 403);
    co_return co_await handler(request);
}

}  // namespace ombix::server
