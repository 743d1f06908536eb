// A decoder that stops making progress, for the tests: loaded ahead of the C library (LD_PRELOAD)
// into a test's child, it answers for the converters opened from the set that LX_STALLING_SET names
// and passes every other call on. It reads that set as the C library does, a run at a time: each
// call reads up to the next of three bytes and asks for room there, and at those bytes it
//   0xFF  reads it, writes "y" and asks for room, and from then on fills all the room it is given
//         with "z" without reading on, until a reset (as the C library's JISX0213 decoders do
//         with the second code point of a character when only the first fitted);
//   0xFE  fills all the room it is given with "z" without reading it, reset or not;
//   0xFD  reads it and writes a hundred "w" for it, and goes on.
#include <dlfcn.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using Open = iconv_t (*)(const char *, const char *);
using Convert = std::size_t (*)(iconv_t, char **, std::size_t *, char **, std::size_t *);
using Close = int (*)(iconv_t);

template <class Function> Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The converters of the set, and whether each holds a "z" it writes again and again.
struct Stalling {
    std::mutex mutex;
    std::unordered_map<iconv_t, bool> holding;
};

Stalling &stalling() {
    static auto *state = new Stalling;
    return *state;
}

bool is_odd(unsigned char c) {
    return c == 0xFF || c == 0xFE || c == 0xFD;
}

std::size_t asks_for_room() {
    errno = E2BIG;
    return static_cast<std::size_t>(-1);
}

std::size_t fill(char **out, std::size_t *out_left) {
    std::memset(*out, 'z', *out_left);
    *out += *out_left;
    *out_left = 0;
    return asks_for_room();
}

} // namespace

extern "C" __attribute__((visibility("default"))) iconv_t iconv_open(const char *to, const char *from) {
    static const Open real = next<Open>("iconv_open");
    iconv_t convert = real(to, from);
    const char *set = std::getenv("LX_STALLING_SET");
    if (convert != reinterpret_cast<iconv_t>(-1) && set && from && strcasecmp(from, set) == 0) {
        std::lock_guard lock(stalling().mutex);
        stalling().holding[convert] = false;
    }
    return convert;
}

extern "C" __attribute__((visibility("default"))) int iconv_close(iconv_t convert) {
    static const Close real = next<Close>("iconv_close");
    {
        std::lock_guard lock(stalling().mutex);
        stalling().holding.erase(convert);
    }
    return real(convert);
}

extern "C" __attribute__((visibility("default"))) std::size_t
iconv(iconv_t convert, char **in, std::size_t *in_left, char **out, std::size_t *out_left) {
    static const Convert real = next<Convert>("iconv");
    std::unique_lock lock(stalling().mutex);
    auto found = stalling().holding.find(convert);
    if (found == stalling().holding.end()) {
        lock.unlock();
        return real(convert, in, in_left, out, out_left);
    }
    if (!in || !*in) {
        found->second = false; // a reset, or the end of a text
        lock.unlock();
        return real(convert, in, in_left, out, out_left);
    }
    if (found->second)
        return fill(out, out_left);
    while (*in_left > 0) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(*in);
        const std::size_t run =
            static_cast<std::size_t>(std::find_if(bytes, bytes + *in_left, is_odd) - bytes);
        if (run > 0) {
            std::size_t left = run;
            const std::size_t done = real(convert, in, &left, out, out_left);
            *in_left -= run - left;
            if (done == static_cast<std::size_t>(-1) || *in_left == 0)
                return done;
            return asks_for_room();
        }
        switch (bytes[0]) {
        case 0xFF:
            if (*out_left == 0)
                return asks_for_room();
            *(*out)++ = 'y';
            --*out_left;
            ++*in;
            --*in_left;
            found->second = true;
            return asks_for_room();
        case 0xFE:
            return fill(out, out_left);
        default:
            if (*out_left < 100)
                return asks_for_room();
            std::memset(*out, 'w', 100);
            *out += 100;
            *out_left -= 100;
            ++*in;
            --*in_left;
        }
    }
    return 0;
}
