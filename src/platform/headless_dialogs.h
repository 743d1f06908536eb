#pragma once
// Dialogs of the headless shell: answered from queued scripts and recorded, so tests can say what
// the user chose and check what was asked.
#include <deque>
#include <mutex>

#include "platform/shell.h"

namespace shell {

// Answers dialogs from queued scripts; an unscripted dialog is cancelled (or answered "not OK").
class HeadlessDialogs final : public Dialogs {
public:
    struct Shown {
        std::string kind; // "open_file", "open_folder", "save_file", "message"
        FileDialog file;
        MessageDialog message;
    };

    std::vector<std::filesystem::path> open_file(const FileDialog& dialog) override;
    std::optional<std::filesystem::path> open_folder(const FileDialog& dialog) override;
    std::optional<std::filesystem::path> save_file(const FileDialog& dialog) override;
    bool message(const MessageDialog& dialog) override;

    void queue_open_file(std::vector<std::filesystem::path> answer);
    void queue_open_folder(std::optional<std::filesystem::path> answer);
    void queue_save_file(std::optional<std::filesystem::path> answer);
    void queue_message(bool confirmed);
    std::vector<Shown> shown() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<std::filesystem::path>> files_;
    std::deque<std::optional<std::filesystem::path>> folders_;
    std::deque<std::optional<std::filesystem::path>> saves_;
    std::deque<bool> messages_;
    std::vector<Shown> shown_;
};

} // namespace shell
