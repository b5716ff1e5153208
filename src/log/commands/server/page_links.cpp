// Page links of the section log; see page_links.hpp.
#include "page_links.hpp"

#include <algorithm>

namespace ombix::server {

PageLinks page_links(std::int64_t offset, std::int64_t limit, std::int64_t log_size) {
    PageLinks links;
    std::int64_t size = std::max<std::int64_t>(log_size, 0);
    // offset + limit < size, written so that it cannot overflow.
    if (offset < size && limit < size - offset)
        links.next = offset + limit;
    // A previous page only when a whole page fits before this one, so that
    // walking back from any page of the forward walk retraces it exactly.
    if (offset >= limit)
        links.previous = offset - limit;
    return links;
}

std::string page_link(std::string_view path, std::int64_t offset, std::int64_t limit) {
    std::string link(path);
    link += "?offset=";
    link += std::to_string(offset);
    link += "&limit=";
    link += std::to_string(limit);
    return link;
}

}  // namespace ombix::server
