#pragma once
// A text buffer reused by every call on one thread: records are formatted
// into it line by line, so a record costs no allocation once the buffer has
// grown to the size of a line.  A call made while the thread's buffer is in
// use (a value's text that logs while a record is being formatted) gets a
// buffer of its own.  A buffer grown past 1 MiB by one large record is given
// back afterwards.
#include <string>

namespace ombix::core {

class ScratchBuffer {
public:
    ScratchBuffer() : owner_(!busy_) {
        text_ = owner_ ? &shared_ : &local_;
        if (owner_)
            busy_ = true;
        text_->clear();
    }
    ~ScratchBuffer() {
        if (owner_) {
            busy_ = false;
            if (shared_.capacity() > (1u << 20))
                std::string().swap(shared_);
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    std::string& text() { return *text_; }

private:
    static inline thread_local std::string shared_;
    static inline thread_local bool busy_ = false;
    std::string local_;
    std::string* text_;
    bool owner_;
};

}  // namespace ombix::core
