#pragma once
// The interpreter's cyclic garbage collector paused while a C++ loop makes
// many objects at once.
//
// Every container made counts towards the collector's thresholds, so making
// a hundred thousand objects in a row (a parsed document, the records read
// from it) runs hundreds of collections, each walking the objects already
// alive, for nothing to collect.  Objects made by such a loop form no cycle
// while it runs; the collector resumes (if it ran before) when the pause
// ends, also when the loop fails.
#include <Python.h>

namespace ombix::tk {

class GcPause {
  public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

  private:
    bool was_enabled_;
};

}  // namespace ombix::tk
