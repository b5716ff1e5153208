#pragma once
// Record ids as str objects, drawn from the plain core's random source.

#include <nanobind/nanobind.h>

#include <string_view>

#include <ombix/core/random_ids.hpp>

#include "text.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// The str of the next random version-4 id of `ids` (the text of
// str(uuid.uuid4())).
inline nb::str next_uuid4_text(core::Uuid4Source& ids) {
    core::Uuid4Source::Text text = ids.next();
    return ascii_text(std::string_view(text.data(), text.size()));
}

}  // namespace ombix::tk
