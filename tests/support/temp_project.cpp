/*
 * Gives a test its own directory under the system's temporary folder, with helpers that create,
 * read and list entries by relative path. The path set by the constructor is the only state, so
 * the helpers are const although they change the disk.
 */
#include "support/temp_project.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <algorithm>

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lx-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; give write access back so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator steps into the folder, which needs that access. Links are
        // skipped because the change would land on their target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view relative, std::string_view bytes) const {
    // `relative` must not start with a slash, or the join would drop the temporary folder.
    fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed here because the destructor would hide a failed write.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

fs::path TempDir::write_repeated(std::string_view relative, std::string_view head, std::string_view unit,
                                 std::string_view tail, std::size_t size) const {
    fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << head;
    // With head 2, unit 3, tail 1 and size 10, two units fit and the file has 9 bytes. An empty
    // unit would never end the loop.
    for (std::size_t written = head.size(); written + unit.size() + tail.size() <= size;
         written += unit.size())
        out << unit;
    out << tail;
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string TempDir::read(std::string_view relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + (path_ / relative).string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path TempDir::mkdir(std::string_view relative) const {
    fs::path folder = path_ / relative;
    fs::create_directories(folder);
    return folder;
}

fs::path TempDir::symlink(std::string_view relative, const fs::path &target) const {
    fs::path link = path_ / relative;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    return link;
}

std::vector<std::string> TempDir::names(std::string_view relative) const {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(path_ / relative))
        out.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}
