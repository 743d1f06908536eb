#pragma once
// What exists in this build: a fixed set of dotted feature keys compiled into the executable.
// A key in the set is on, every other key is off; nothing at run time turns a key on. Lookups
// are pure, lock-free and allocate nothing, so any thread may ask at any time.
#include <string_view>

namespace build_info {

// True exactly when `key` is one of this build's feature keys (compared byte for byte).
bool enabled(std::string_view key) noexcept;

// Whether a file belongs to a programming-language source the editor may open as text: the file
// name (without folders) is one of the known names, or its extension (the text after the last
// dot, empty when none) is one of the known extensions. Both arrive lower-cased.
bool programming_language_file(std::string_view file_name, std::string_view extension) noexcept;

// 64 lowercase hexadecimal characters identifying this build's feature set.
std::string_view feature_signature() noexcept;

} // namespace build_info
