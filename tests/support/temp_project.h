#pragma once
// Temporary folders for tests that touch real files. Each is created fresh and removed, with
// everything in it, when the fixture goes out of scope.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Canonical (no symbolic links), so it can serve as a project root as it is.
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

    // Writes a file at a relative path, creating its folders; throws on failure.
    std::filesystem::path write(std::string_view relative, std::string_view bytes) const;
    // The same for a file of at most `size` bytes: `head`, `unit` as often as it fits before `tail`,
    // then `tail`; written a unit at a time, so that a file of tens of megabytes costs no memory.
    std::filesystem::path write_repeated(std::string_view relative, std::string_view head,
                                         std::string_view unit, std::string_view tail,
                                         std::size_t size) const;
    // The whole file at a relative path; throws when it cannot be read.
    std::string read(std::string_view relative) const;
    std::filesystem::path mkdir(std::string_view relative) const;
    // A symbolic link at `relative` pointing to `target` (as given: relative or absolute).
    std::filesystem::path symlink(std::string_view relative, const std::filesystem::path &target) const;
    // Names in a folder (default: the top), sorted; dotfiles included.
    std::vector<std::string> names(std::string_view relative = "") const;

private:
    std::filesystem::path path_;
};

// A temporary folder used as a project: root() is a canonical project root.
class TempProject : public TempDir {
public:
    const std::filesystem::path &root() const { return path(); }
};
