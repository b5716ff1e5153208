#pragma once
// Pausing the interpreter's cyclic garbage collector while C++ code builds a
// large tree of objects that holds no reference cycles (a parsed document
// and the records read from it): each collection would traverse the whole
// young tree again and again, for nothing to collect.  The collector's
// previous state comes back when the pause ends, also on failure.

#include <Python.h>

namespace ombix::tk {

class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

  private:
    bool was_enabled_;
};

}  // namespace ombix::tk
