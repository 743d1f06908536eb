#pragma once
// The ipc-driver as a child process: JSON lines in, every JSON line it writes out. HOME and the
// XDG folders point under `home`, so the core restores from and writes to that folder only.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/random.h"

// `env` is put before the command as it is ("LANG=... "); `driver` is the program to run.
inline std::vector<support::Json> run_driver_in(const std::filesystem::path &home, const std::string &input,
                                                const std::string &env = "",
                                                const std::string &driver = LX_IPC_DRIVER) {
    auto file = std::filesystem::temp_directory_path() / ("ipc-driver-input-" + support::random_text(8));
    std::ofstream(file) << input;
    std::string command = env + "HOME=" + home.string() + " XDG_DATA_HOME=" + (home / "data").string() +
                          " XDG_CONFIG_HOME=" + (home / "config").string() +
                          " XDG_CACHE_HOME=" + (home / "cache").string() + " " + driver + " < " + file.string();
    std::vector<support::Json> lines;
    FILE *out = popen(command.c_str(), "r");
    EXPECT_NE(out, nullptr);
    if (!out)
        return lines;
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        auto value = support::parse_json(line);
        EXPECT_TRUE(value) << line;
        if (value)
            lines.push_back(*value);
        line.clear();
    }
    EXPECT_EQ(pclose(out), 0);
    std::filesystem::remove(file);
    return lines;
}
