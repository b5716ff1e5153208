#pragma once
// Enumerations built through the interpreter's enum machinery.
//
// The class is created by its metaclass with a namespace from __prepare__,
// exactly as an `enum` class statement creates it, so members, iteration,
// lookup, pickling and mixins behave as the interpreter's own.

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "pyclass.hpp"

namespace ombix::tk {
namespace nb = nanobind;

struct EnumMember {
    const char* name;
    nb::object value;
};

// `bases` ends with the enumeration base (enum.Enum, enum.IntEnum, ...),
// preceded by any mixins; members are defined in the given order.
inline nb::object make_enum(nb::handle module, const char* name, nb::tuple bases, const std::vector<EnumMember>& members,
                            const char* doc = nullptr) {
    nb::object cls = new_class(module, name, bases, doc, [&](nb::handle ns) {
        for (const EnumMember& m : members)
            ns[m.name] = m.value;
    });
    module.attr(name) = cls;
    return cls;
}

}  // namespace ombix::tk
