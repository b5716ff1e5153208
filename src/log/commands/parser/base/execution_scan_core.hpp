#pragma once
// Plain C++ core of the execution scan: finds device-command executions in
// the lines of a log window, working on the window's UTF-8 bytes.  No Python
// objects here; the binding layer (execution_scan.cpp) builds the execution
// objects for what this core finds.
//
// The tests mirror the text operations of the log viewer's model exactly:
// "white space" is the interpreter's Unicode white space (str.isspace), the
// header expressions accept exactly the language of their `re` forms, and
// "the third character" counts characters, not bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ombix/core/log_file.hpp>

namespace ombix::parser_base::scan {

// str.strip() / str.rstrip() of the text the bytes hold.
std::string_view strip(std::string_view s);
std::string_view rstrip(std::string_view s);

// The record-line test: `host` occurs in `s` and `s` holds at least four
// ": " separators.
bool is_record_line(std::string_view s, std::string_view host);

// The time of day of a record line's timestamp: the text after the first
// "T" of the third ": "-separated part (up to a second "T"); none when the
// line has fewer parts or no "T" there.
std::optional<std::string_view> get_time(std::string_view s);

// The message of a record line: after its first "]: ", else from its third
// character on (empty when it has fewer).
std::string_view message(std::string_view s);

// A device-command header: the groups of the expression that matched.
struct Header {
    std::string_view device;
    std::string_view execute_type;          // as written: executing, execute, configure, config, ping
    std::optional<std::string_view> title;  // the quoted command; none for config and ping
};
std::optional<Header> match_header(std::string_view msg);

// The ping target line: `Target IP address: ` then digits and dots to the
// end.  Undecided when the address holds non-ASCII text (the expression's
// digits are Unicode decimal digits): the caller asks the interpreter.
enum class Verdict { no, yes, undecided };
struct PingTarget {
    Verdict verdict;
    std::string_view ip;
};
PingTarget match_ping_ip(std::string_view s);

// One closed execution, its texts copied out of the window.
struct Execution {
    std::size_t start_line = 0;
    std::size_t end_line = 0;
    std::optional<std::string> start_time;
    std::optional<std::string> stop_time;
    std::string device;
    std::string execute_type;          // as written: executing, execute, configure, config, ping
    std::optional<std::string> title;  // the command, or the ping's target
    bool title_from_target = false;    // set after the header, by a target line
    std::string logs;                  // the text of an execution without title
};

struct ScanResult {
    std::vector<Execution> executions;  // closed executions, in closing order
    // The bytes of the first line of the window that is not well-formed
    // UTF-8, when there is one: the scan stopped there, and found nothing.
    std::optional<std::string> undecodable_line;
};

// Asks the interpreter whether an undecided ping target line (stripped) is
// one; returns the address when it is.  Called without the interpreter
// lock held.
using TargetOracle = std::function<std::optional<std::string>(std::string_view)>;

// Finds the executions in the lines of `file` that the archive's line
// reader gives for the window from byte `start` with size hint `limit`
// (core::read_lines, UTF-8), for a section whose (non-empty) host text is
// `host`.  The window is streamed through a read buffer of `buffer_size`
// bytes (larger only while one line is longer), whatever the window's size:
// newlines are counted and the few lines that can matter are found by
// vectorised searches for the texts they must hold ("+++" while no
// execution is open, the host while one is, and the ping target's label
// while a ping waits for it); only those lines are tested.
ScanResult scan_window(core::File& file, std::uint64_t start, std::int64_t limit, std::string_view host,
                       const TargetOracle& oracle, std::size_t buffer_size = 1 << 20);

// Position of the first byte of `text` at which it stops being well-formed
// UTF-8 as the interpreter's strict decoder accepts it (no overlong forms,
// no surrogates, nothing above U+10FFFF), or npos.
std::size_t first_invalid_utf8(std::string_view text);

// Number of line feeds in [p, p + n).
std::size_t count_newlines(const char* p, std::size_t n);

}  // namespace ombix::parser_base::scan
