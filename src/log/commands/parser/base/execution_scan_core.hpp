#pragma once
// Plain C++ core of the execution scan: finds device-command executions in
// the lines of a log window, working on the window's UTF-8 bytes.  No Python
// objects here; the binding layer (execution_scan.cpp) reads the lines and
// builds the execution objects for what this core finds.
//
// The tests mirror the text operations of the log viewer's model exactly:
// "white space" is the interpreter's Unicode white space (str.isspace), the
// header expressions accept exactly the language of their `re` forms, and
// "the third character" counts characters, not bytes.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombix::parser_base::scan {

// Whether `text` is well-formed UTF-8 as the interpreter's strict decoder
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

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

// One closed execution.  Views point into the scanned buffer.
struct Execution {
    std::size_t start_line = 0;
    std::size_t end_line = 0;
    std::optional<std::string_view> start_time;
    std::optional<std::string_view> stop_time;
    std::string_view device;
    std::string_view execute_type;
    std::optional<std::string> title;  // the command, or the ping's target
    bool title_from_target = false;    // set after the header, by a target line
    std::string logs;                  // the text of an execution without title
};

// The lines of a window: [first, first + length) spans of one buffer, each
// with its line feed where the file has one.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

struct ScanResult {
    std::vector<Execution> executions;  // closed executions, in closing order
};

// Asks the interpreter whether an undecided ping target line (stripped) is
// one; returns the address when it is.
using TargetOracle = std::function<std::optional<std::string>(std::string_view)>;

// `host` is the (non-empty) text a section recognises its record lines by.
ScanResult scan(std::string_view buffer, const Spans& lines, std::string_view host, const TargetOracle& oracle);

}  // namespace ombix::parser_base::scan
