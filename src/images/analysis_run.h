#pragma once
// The run that text recognition and QR detection share: the request checked, one of the two
// analysis permits taken, the image loaded, its metadata read, and the record found in or computed
// into the facts store, with the window's project checked again after every wait so that no
// answer reaches a window whose project changed meanwhile. Each analysis brings its own feature
// keys, record, fact key and computation; included by those two only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context/build_info.h"
#include "images/analysis.h"
#include "images/sources.h"
#include "platform/imaging.h"
#include "support/json.h"
#include "support/result.h"

namespace image_analysis {

// One request of an analysis command, as the interface sent it.
struct Request {
    project::Workspace &workspace;
    std::string_view window;
    const std::string &root;
    std::string_view kind; // "local": `source` is a project path; otherwise a URL
    const std::string &source;
    const std::optional<std::string> &run_id;
    const Remote &remote;
};

// The record of an image that cannot be assessed: the reason, no fingerprint, size or findings.
template <class Record> Record unassessed(std::string reason) {
    Record record;
    record.status = "unassessed";
    record.reason = std::move(reason);
    return record;
}

// The names an analysis goes by.
struct Names {
    std::string_view group;       // the feature-key prefix, "email.checks.images.ocr"
    std::string_view fact;        // the fact kind, "ocr-v3"
    std::string_view prefix;      // before a failure code or a reason word in `reason`: "ocr"
    std::string_view undecodable; // the reason when the image decoder cannot be loaded
};

// What one analysis brings. `Record` has `Record::unassessed(reason)` and an optional `fingerprint`,
// and converts to JSON; `read` makes it back from a stored fact.
template <class Record> struct Analysis {
    Names names;
    // The analysis's feature keys, then the window's project.
    Status (*authorize)(project::Workspace &workspace, std::string_view window, const std::string &root,
                        std::string_view kind);
    // Checks of the request of the analysis's own, after the first authorisation, before any wait.
    std::function<Status()> refuse = [] { return Status{}; };
    // What the fact key of the image is made from besides the fact kind, at the start of the
    // blocking work.
    std::function<support::Json(const image_assets::Asset &)> key;
    // Text recognition checks the project once more before the metadata step.
    bool check_before_metadata = false;
    // QR detection answers a metadata reason word itself, without the facts store; text recognition
    // hands it to `compute`, which records it.
    bool reason_answers = false;
    // The record of the image, made when no accepted fact is stored; the fingerprint is set after.
    std::function<Record(const image_assets::Asset &, const MetadataOutcome &)> compute;
    // Whether a stored record may be used again.
    std::function<bool(const Record &)> valid;
    std::function<Result<Record>(const support::Json &)> read;
    // What the answer adds to the record found, never stored (the facts folder, the persist flag).
    std::function<void(Record &, const image_assets::Asset &, const fs::path &, bool)> finish =
        [](Record &, const image_assets::Asset &, const fs::path &, bool) {};
};

template <class Record> Result<Record> analyse(const Request &request, const Analysis<Record> &analysis) {
    const Names &names = analysis.names;
    auto check = [&] {
        return analysis.authorize(request.workspace, request.window, request.root, request.kind);
    };
    auto unassessed = [&](std::string_view reason) { return Record::unassessed(std::string(reason)); };
    LX_TRY(check());
    LX_TRY(analysis.refuse());
    permits::Permit permit;
    LX_TRY(check());
    // The first analysis of a process would otherwise wait for the decoder's start after the read.
    platform::imaging::start_early();
    auto loaded = LX_TRY(load(request.workspace, request.window, request.root, request.kind, request.source,
                              request.run_id, request.remote));
    LX_TRY(check());
    if (!loaded)
        return unassessed(std::string(names.prefix) + loaded.error());
    const image_assets::Asset &image = **loaded;

    // The work of the blocking pool: the commands already run there.
    LX_TRY(check());
    const std::string key = image_assets::fact_key(names.fact, analysis.key(image));
    const auto folder = cache_dir();
    const bool persist = build_info::enabled(std::string(names.group) + ".persistence") &&
                         folder.is_absolute() && !os_build::build().empty();
    if (analysis.check_before_metadata)
        LX_TRY(check());
    auto measured = metadata(image, folder, persist);
    // Without the decoder nothing of the image is known: unassessed, and nothing kept that says
    // otherwise.
    if (!measured && measured.error() == platform::imaging::UNAVAILABLE) {
        LX_TRY(check());
        auto record = unassessed(names.undecodable);
        record.fingerprint = image.fingerprint;
        return record;
    }
    const auto outcome = LX_TRY(std::move(measured));
    if (!outcome && analysis.reason_answers) {
        LX_TRY(check());
        return unassessed(std::string(names.prefix) + outcome.error());
    }
    auto value = LX_TRY(image_assets::facts().get(
        folder, image.fingerprint, key, persist,
        [&](const support::Json &json) {
            auto record = analysis.read(json);
            return record && analysis.valid(*record) && record->fingerprint == image.fingerprint;
        },
        [&]() -> Result<support::Json> {
            Record record = analysis.compute(image, outcome);
            record.fingerprint = image.fingerprint;
            LX_TRY(check());
            return support::Json(record);
        }));
    auto record = LX_TRY(analysis.read(value));
    analysis.finish(record, image, folder, persist);
    LX_TRY(check());
    return record;
}

} // namespace image_analysis
