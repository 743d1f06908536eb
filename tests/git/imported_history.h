#pragma once
// A long straight history written the way importers write packs: oldest first, each commit beside
// its tree and file. Long messages spread it over many regions of the pack, so that helpers reading
// ahead of a walk take it in many pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "support/temp_repo.h"

// `count` commits a minute apart, commit i writing "f<i % 50>.html".
inline void import_history(const TempRepo &repo, int count, int message_bytes = 3000) {
    std::mt19937 random(87);
    std::ofstream stream(repo.path() / ".git/import");
    for (int i = 0; i < count; ++i) {
        std::string message = "change " + std::to_string(i) + "\n\n";
        for (int k = 0; k < message_bytes; ++k)
            message += "0123456789abcdef"[random() % 16];
        std::string file = "<p>" + std::to_string(i) + "</p>\n";
        stream << "commit refs/heads/main\ncommitter Tester <tester@example.com> " << 1700000000 + i * 60
               << " +0000\ndata " << message.size() << "\n"
               << message << "\nM 100644 inline f" << i % 50 << ".html\ndata " << file.size() << "\n"
               << file << "\n";
    }
    stream.close();
    auto command = "cd '" + repo.path().string() + "' && git fast-import --quiet < .git/import";
    ASSERT_EQ(std::system(command.c_str()), 0);
}
