#pragma once
// Stamps of dictionaries and classes, for the caches of the hot paths: a
// cache keeps the stamp of every dictionary and class it read, and is valid
// while each stamp is what it was.
//
// A dictionary's stamp changes whenever the dictionary does (an entry set,
// replaced or deleted, the dictionary cleared or filled from another), on
// every version of the interpreter, and a stamp is never given again, so a
// new dictionary made where a dropped one lay never takes its stamp.
//
// - Python 3.11: the dictionary's version tag, which every change moves.
// - Python 3.12 and later: the tag is deprecated, and 3.13 no longer moves
//   it for attributes stored through an object's inline values.  Instead a
//   dictionary is watched (the interpreter's dict watchers, which those
//   stores notify, except 3.13's stores to the values an object keeps
//   inline: see stamped_attr_dict) the first time its stamp is asked for,
//   and its stamp is kept here, moved at every event and forgotten when it
//   is freed.  A process whose watchers are all taken gets a new stamp at
//   every call: its caches never hold, and the callers take their generic
//   paths.  On 3.13 a dictionary sharing its class's keys gets a new stamp
//   at every call too (its values may be an object's inline values), unless
//   it was stamped as a copy (copy_stamp): PyDict_Copy gives a copy values
//   of its own, which no object keeps inline.
//
// A class's stamp is its version tag, which the interpreter renews at every
// change of the class or of one along its MRO (the tags are never given
// again); zero means none, and a class without one is never taken as
// unchanged.
#include <Python.h>

#include <cstdint>
#include <cstddef>
#include <memory>

namespace ombix::tk {

using Stamp = std::uint64_t;

#if PY_VERSION_HEX < 0x030C0000

inline Stamp dict_stamp(PyObject* d) noexcept { return ((PyDictObject*)d)->ma_version_tag; }

#else

namespace detail {

// The stamps of the watched dictionaries by address: open addressing with
// linear probing, entries moved back on removal (no tombstones), so that
// the dictionaries of short-lived line parts cost no allocation.
template <typename Value>
class PointerTable {
  public:
    PointerTable() : slots_(new Slot[64]()), mask_(63) {}
    Value* find(PyObject* key) noexcept {
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key)
                return &slots_[i].value;
            if (!slots_[i].key)
                return nullptr;
        }
    }
    void insert(PyObject* key, const Value& value) {
        if ((used_ + 1) * 4 > (mask_ + 1) * 3)
            grow();
        std::size_t i = hash(key) & mask_;
        while (slots_[i].key)
            i = (i + 1) & mask_;
        slots_[i] = Slot{key, value};
        ++used_;
    }
    void erase(PyObject* key) noexcept {
        std::size_t i = hash(key) & mask_;
        while (slots_[i].key != key) {
            if (!slots_[i].key)
                return;
            i = (i + 1) & mask_;
        }
        // Entries after the hole that would not be found past it move back.
        for (std::size_t j = (i + 1) & mask_; slots_[j].key; j = (j + 1) & mask_) {
            std::size_t home = hash(slots_[j].key) & mask_;
            if (((j - home) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --used_;
    }

  private:
    struct Slot {
        PyObject* key = nullptr;
        Value value{};
    };
    static std::size_t hash(PyObject* key) noexcept {
        auto x = (std::uint64_t)(std::uintptr_t)key;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return (std::size_t)x;
    }
    void grow() {
        std::unique_ptr<Slot[]> old = std::move(slots_);
        std::size_t old_size = mask_ + 1;
        mask_ = old_size * 2 - 1;
        slots_.reset(new Slot[mask_ + 1]());
        used_ = 0;
        for (std::size_t i = 0; i < old_size; ++i)
            if (old[i].key)
                insert(old[i].key, old[i].value);
    }
    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_;
    std::size_t used_ = 0;
};

struct DictStamps {
    int watcher = -2;  // -2: not asked yet; -1: none to be had
    Stamp next = 1;
    // events of the watched dictionaries that some DictSet holds, freeing
    // included
    Stamp events = 0;
    struct Entry {
        Stamp stamp;
        bool in_set;
        bool copy;  // made by PyDict_Copy: its values are its own (see copy_stamp)
    };
    PointerTable<Entry> stamps;
};

// Process lifetime (dictionaries are still freed while the interpreter
// finalises, after C++ statics may be gone).
inline DictStamps& dict_stamps() {
    static DictStamps* s = new DictStamps();
    return *s;
}

inline int on_dict_event(PyDict_WatchEvent event, PyObject* d, PyObject*, PyObject*) noexcept {
    DictStamps& s = dict_stamps();
    DictStamps::Entry* e = s.stamps.find(d);
    if (!e)
        return 0;
    if (e->in_set)
        ++s.events;
    if (event == PyDict_EVENT_DEALLOCATED)
        s.stamps.erase(d);
    else
        e->stamp = s.next++;
    return 0;
}

}  // namespace detail

// The stamp of `d`; `watched` tells whether the interpreter will report its
// changes, and `in_set` marks it as held by a DictSet (see there).  `copy`:
// see copy_stamp.
inline Stamp dict_stamp(PyObject* d, bool& watched, bool in_set = false, bool copy = false) noexcept {
    detail::DictStamps& s = detail::dict_stamps();
    watched = false;
    detail::DictStamps::Entry* e = s.stamps.find(d);
#if PY_VERSION_HEX >= 0x030D0000
    // A dictionary sharing its class's keys may hold the values an object
    // keeps inline, which 3.13 stores to without telling the watchers: it
    // is never taken as unchanged (see stamped_attr_dict), but for a copy
    // watched since it was made (the entry goes when it is freed).
    if (((PyDictObject*)d)->ma_values && !(e ? e->copy : copy))
        return s.next++;
#endif
    if (e) {
        watched = true;
        e->in_set = e->in_set || in_set;
        return e->stamp;
    }
    if (s.watcher == -2) {
        s.watcher = PyDict_AddWatcher(&detail::on_dict_event);
        if (s.watcher < 0)
            PyErr_Clear();
    }
    Stamp fresh = s.next++;
    if (s.watcher < 0 || !PyDict_Check(d))
        return fresh;
    if (PyDict_Watch(s.watcher, d) < 0) {
        PyErr_Clear();
        return fresh;
    }
    try {
        s.stamps.insert(d, detail::DictStamps::Entry{fresh, in_set, copy});
    } catch (...) {
        return fresh;  // watched but not kept: its events are ignored, and its stamp is never taken again
    }
    watched = true;
    return fresh;
}

inline Stamp dict_stamp(PyObject* d) noexcept {
    bool watched;
    return dict_stamp(d, watched);
}

#endif

// The stamp of `d`, a dictionary that PyDict_Copy made and nothing but the
// caller has held since: its later stamps (dict_stamp) follow its changes
// on every version, even where it shares its class's keys.
inline Stamp copy_stamp(PyObject* d) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return dict_stamp(d);
#else
    bool watched;
    return dict_stamp(d, watched, false, true);
#endif
}

// The stamps of a few dictionaries read together: unchanged() is true while
// none of them has changed since it was added.  From 3.12 on, while no
// watched dictionary held by any set has changed (nor been freed) since
// the last check, the answer is known without looking any stamp up.
template <int N>
class DictSet {
  public:
    void clear() noexcept { n_ = 0; }
    // False (nothing kept) when the set is full.
    bool add(PyObject* d) noexcept {
        if (n_ == N)
            return false;
        if (n_ == 0)
            start();
        dicts_[n_] = d;
#if PY_VERSION_HEX < 0x030C0000
        stamps_[n_] = dict_stamp(d);
#else
        bool watched;
        stamps_[n_] = dict_stamp(d, watched, true);
        all_watched_ = all_watched_ && watched;
        events_ = detail::dict_stamps().events;
#endif
        ++n_;
        return true;
    }
    int size() const noexcept { return n_; }
    PyObject* dict(int i) const noexcept { return dicts_[i]; }
    [[gnu::always_inline]] bool unchanged() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        if (all_watched_ && events_ == detail::dict_stamps().events)
            return true;
#endif
        for (int i = 0; i < n_; ++i)
            if (dict_stamp(dicts_[i]) != stamps_[i])
                return false;
#if PY_VERSION_HEX >= 0x030C0000
        events_ = detail::dict_stamps().events;
#endif
        return true;
    }

  private:
    void start() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        all_watched_ = true;
#endif
    }
    PyObject* dicts_[N] = {};
    Stamp stamps_[N] = {};
    int n_ = 0;
#if PY_VERSION_HEX >= 0x030C0000
    bool all_watched_ = true;
    Stamp events_ = 0;
#endif
};

// The attribute dictionary of `obj` (borrowed: the object keeps it), or
// null (no error set) when it has none, made where needed one whose every
// change moves its stamp: on 3.13 a dictionary sharing its values with the
// object's inline values gets a table of its own (a key that is not text
// put in and taken out again), after which every store to the object's
// attributes goes through it.  It stays the same dictionary with the same
// items.
inline PyObject* stamped_attr_dict(PyObject* obj) noexcept {
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(d);  // the instance keeps it
#if PY_VERSION_HEX >= 0x030D0000
    if (((PyDictObject*)d)->ma_values) {
        PyObject* key = PyLong_FromLong(0);
        if (!key || PyDict_SetItem(d, key, Py_None) < 0 || PyDict_DelItem(d, key) < 0) {
            Py_XDECREF(key);
            PyErr_Clear();
            return nullptr;
        }
        Py_DECREF(key);
    }
#endif
    return d;
}

// The stamp of a class: its version tag, or zero when it has no valid one.
// (3.13 no longer keeps the flag that marked a valid tag: a class's tag is
// zero from any change of it until its next lookup.)
inline Stamp type_stamp(PyTypeObject* tp) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return tp->tp_version_tag;
#else
    return (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
#endif
}

// The attribute `name` of a class as found along its MRO (borrowed, or
// null), as _PyType_Lookup gives it, looked up again only for another class
// or once the class has changed (its stamp): one per lookup site and name.
class TypeAttr {
  public:
    PyObject* get(PyTypeObject* tp, PyObject* name) noexcept {
        Stamp stamp = type_stamp(tp);
        if (stamp && tp == type_ && stamp == stamp_)
            return value_;
        value_ = _PyType_Lookup(tp, name);
        type_ = tp;
        stamp_ = type_stamp(tp);  // the lookup gives the class a tag when it had none
        return value_;
    }

  private:
    PyTypeObject* type_ = nullptr;
    Stamp stamp_ = 0;
    PyObject* value_ = nullptr;
};

// Whether a dict shares the keys of its class's instances (a split table):
// its keys are all exact text, so looking a text key up in it runs no code.
inline bool dict_shares_keys(PyObject* d) noexcept { return ((PyDictObject*)d)->ma_values != nullptr; }

}  // namespace ombix::tk
