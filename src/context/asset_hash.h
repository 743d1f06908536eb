#pragma once
// The hash behind the embedded asset table's perfect-hash index. The build step that writes the table
// and the lookup at run time both include this header, so they can never disagree.
#include <cstdint>
#include <string_view>

namespace assets {

// FNV-1a over the key with the seed folded into the basis, then a SplitMix64 finaliser so that
// nearby seeds give unrelated slots.
constexpr std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

} // namespace assets
