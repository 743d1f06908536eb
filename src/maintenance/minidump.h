#pragma once
// A minimal minidump of a crashed process: system information, the exception, the crashing thread
// with its registers, and the loaded modules with their build ids. It holds no memory ranges:
// stacks and heap hold the user's data and secrets.
#include <cstdint>
#include <string>
#include <vector>

namespace reporting::minidump {

// The general registers of the crashing thread, in the order of the kernel's x86-64 signal frame
// (REG_R8 ... REG_CR2).
inline constexpr std::size_t REGISTER_COUNT = 23;

struct Module {
    std::string path;
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::string build_id; // raw bytes, may be empty
};

struct Crash {
    std::uint32_t signal = 0;
    std::int32_t code = 0;
    std::uint64_t address = 0;
    std::uint32_t thread = 0;
    std::uint64_t registers[REGISTER_COUNT] = {};
    std::vector<Module> modules;
};

// The dump's bytes.
std::string write(const Crash &crash);

// The file-backed mappings of process `pid`, one module per file, with build ids read from disk.
std::vector<Module> modules_of(int pid);

} // namespace reporting::minidump
