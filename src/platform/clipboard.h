#pragma once
// The clipboard and what a drag carries besides file paths: typed data (images above all) and
// files another application promises to write. The desktop shell reads the system clipboard
// asynchronously; the headless shell keeps one in memory that tests and the driver fill.
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace platform::clipboard {

// The image types a paste or a drop is asked for, in this order.
inline constexpr std::array<std::string_view, 7> IMAGE_TYPES = {
    "image/png", "image/tiff", "image/jpeg", "image/gif", "image/heic", "image/svg+xml", "image/webp"};
inline constexpr std::string_view TEXT_TYPE = "text/plain;charset=utf-8";

// One typed piece of data.
struct Data {
    std::string mime;
    std::string bytes;
};

// The first offered piece whose type comes first in `types`; none when none of them is offered.
std::optional<Data> first_of(const std::vector<Data> &offered, std::span<const std::string_view> types);

// The general clipboard.
class Clipboard {
public:
    using Done = std::function<void(std::optional<Data>)>;
    virtual ~Clipboard() = default;
    // Main thread. The data of the first of `types` (in that order) the clipboard holds, or none;
    // `done` runs once on the main thread, possibly before request returns. No backend waits for
    // the answer in a nested loop.
    virtual void request(std::vector<std::string> types, Done done) = 0;
};

// A clipboard in memory: what was put there last.
class MemoryClipboard final : public Clipboard {
public:
    // The clipboard now holds only this.
    void set(Data data);
    void set_text(std::string text) { set(Data{std::string(TEXT_TYPE), std::move(text)}); }
    void clear();
    // How many requests were made.
    std::size_t reads() const;
    void request(std::vector<std::string> types, Done done) override;

private:
    mutable std::mutex mutex_;
    std::vector<Data> items_;
    std::size_t reads_ = 0;
};

// A file that another application promises during a drag and writes only when the drop asks.
class PromiseReceiver {
public:
    using Received = std::function<void(Result<std::filesystem::path>)>;
    virtual ~PromiseReceiver() = default;
    // The promised files' names and types (uniform type identifiers, as the drag source gives them).
    virtual std::vector<std::string> file_names() const = 0;
    virtual std::vector<std::string> file_types() const = 0;
    // Writes the promised files into `folder`. `received` runs once per file, on any thread, with
    // the written file or the error; the receiver may keep it until the last file has arrived.
    virtual void receive(const std::filesystem::path &folder, Received received) = 0;
};

} // namespace platform::clipboard
