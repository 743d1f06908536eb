/*
 * Answers each dialog call from a first-in, first-out queue for its kind, filled beforehand
 * through the queue methods. A call records its request before it looks for an answer, so
 * unscripted dialogs show up in the record too. One mutex guards the queues and the record
 * together, and no call waits for an answer to be queued.
 */
#include "platform/headless_dialogs.h"

namespace shell {

std::vector<std::filesystem::path> HeadlessDialogs::open_file(const FileDialog& dialog) {
    std::lock_guard lock(mutex_);
    shown_.push_back({"open_file", dialog, {}});
    if (files_.empty())
        return {};
    auto answer = std::move(files_.front());
    files_.pop_front();
    // A script may hold more paths than the dialog allows: three queued paths answer a
    // single-selection dialog with the first one, and the other two are dropped, not kept for the
    // next call.
    if (!dialog.multiple && answer.size() > 1)
        answer.resize(1);
    return answer;
}

std::optional<std::filesystem::path> HeadlessDialogs::open_folder(const FileDialog& dialog) {
    std::lock_guard lock(mutex_);
    shown_.push_back({"open_folder", dialog, {}});
    if (folders_.empty())
        return std::nullopt;
    // A queued nullopt is a scripted cancel: the caller sees the same result as with an empty
    // queue, but it uses up one entry.
    auto answer = std::move(folders_.front());
    folders_.pop_front();
    return answer;
}

std::optional<std::filesystem::path> HeadlessDialogs::save_file(const FileDialog& dialog) {
    std::lock_guard lock(mutex_);
    shown_.push_back({"save_file", dialog, {}});
    if (saves_.empty())
        return std::nullopt;
    auto answer = std::move(saves_.front());
    saves_.pop_front();
    return answer;
}

bool HeadlessDialogs::message(const MessageDialog& dialog) {
    std::lock_guard lock(mutex_);
    shown_.push_back({"message", {}, dialog});
    if (messages_.empty())
        return false;
    auto answer = messages_.front();
    messages_.pop_front();
    return answer;
}

void HeadlessDialogs::queue_open_file(std::vector<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(answer));
}

void HeadlessDialogs::queue_open_folder(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(answer));
}

void HeadlessDialogs::queue_save_file(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    saves_.push_back(std::move(answer));
}

void HeadlessDialogs::queue_message(bool confirmed) {
    std::lock_guard lock(mutex_);
    messages_.push_back(confirmed);
}

std::vector<HeadlessDialogs::Shown> HeadlessDialogs::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace shell
