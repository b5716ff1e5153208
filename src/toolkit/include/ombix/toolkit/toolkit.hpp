#pragma once
// The package's toolkit for Python objects made in C++; see each header.
#include "coroutine.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyclass.hpp"
#include "pyenum.hpp"
#include "module.hpp"
#include "objects.hpp"
#include "text.hpp"
#include "context.hpp"
#include "gc_pause.hpp"
#include "integers.hpp"
#include "resolved_paths.hpp"
