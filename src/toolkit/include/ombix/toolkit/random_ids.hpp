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

// uuid.uuid4 as the uuid module defined it when this extension module
// loaded.  A reader draws its ids from the plain core's source only while the
// uuid4 it would call is still that function; a replaced one (a program's, a
// test's) is called instead.
inline PyObject*& own_uuid4_slot() {
    static PyObject* own = nullptr;  // kept for the life of the process
    return own;
}

// Keeps `uuid_module.uuid4` as the own one; called when a module loads.
inline void keep_own_uuid4(nb::handle uuid_module) {
    nb::object uuid4 = uuid_module.attr("uuid4");
    if (!own_uuid4_slot())
        own_uuid4_slot() = uuid4.release().ptr();
}

// Whether `uuid4` is the uuid module's own uuid4, as kept at load.
inline bool uuid4_is_own(nb::handle uuid4) { return uuid4.ptr() == own_uuid4_slot(); }

}  // namespace ombix::tk
