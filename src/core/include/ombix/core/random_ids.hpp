#pragma once
// Random identifiers in the text form of a version-4 UUID (as str(uuid4())
// gives it: 32 lower-case hexadecimal digits in groups of 8-4-4-4-12, with
// the version and variant bits set), from the system's random source.  The
// random bytes are fetched in batches: one system call serves many ids.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace ombix::core {

class Uuid4Source {
  public:
    using Text = std::array<char, 36>;

    Text next() {
        if (used_ + 16 > sizeof(pool_))
            refill();
        unsigned char b[16];
        for (int i = 0; i < 16; ++i)
            b[i] = pool_[used_ + (std::size_t)i];
        used_ += 16;
        b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);  // version 4
        b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
        static constexpr char hex[] = "0123456789abcdef";
        Text out;
        std::size_t o = 0;
        for (int i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10)
                out[o++] = '-';
            out[o++] = hex[b[i] >> 4];
            out[o++] = hex[b[i] & 0x0F];
        }
        return out;
    }

  private:
    void refill() {
#if defined(__APPLE__)
        arc4random_buf(pool_, sizeof(pool_));
#else
        std::size_t got = 0;
        while (got < sizeof(pool_)) {
            ssize_t r = ::getrandom(pool_ + got, sizeof(pool_) - got, 0);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::generic_category(), "getrandom");
            }
            got += (std::size_t)r;
        }
#endif
        used_ = 0;
    }

    unsigned char pool_[4096];
    std::size_t used_ = sizeof(pool_);
};

}  // namespace ombix::core
