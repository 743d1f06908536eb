#pragma once
// The one-copy lock of the installed application, "the claim": the copy that runs holds it from
// its start to its end, and says in it how it is (starting, listening, quitting) and where it runs.
// A start reads it to decide whether a copy runs. Internal to the command line.
//
// The lock is kept in every place of this user that can hold it, each decided by the user id alone
// (never by the environment), so that every start of the user finds the same copy:
//   1. "<home>/.local/state/<identifier>/", the home from the password database;
//   2. "/run/user/<uid>/<identifier>/", when the system made "/run/user/<uid>" this user's alone;
//   3. the socket folder, "/tmp/lanternix-cli-<uid>/".
// A place whose folder cannot be made, is not this user's alone, or whose file system lets no lock
// file be written there (read-only) is left out; a start finds a copy when any place it can use is
// held. Since no file survives a user removing it, the copy also holds a name no one can remove, an
// abstract socket of its own, until it ends, and makes every lock file again that goes missing. Any
// local user may bind any abstract name, so the name counts only when its holder proves to be this
// user (the credentials of a connection it takes), and then it tells what its lock would say. A
// name held by anyone else tells nothing either way: a start then trusts only a lock file in a place
// every session shares that the copy which held it wrote its claim in, or waits for a copy to make
// its lock files again.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "support/fd_io.h"
#include "support/result.h"

namespace command_line::claim {

// How the copy that holds the lock says it is.
enum class State {
    Starting,  // restoring its session: it listens once that is done
    Listening, // it listens at its socket
    Deaf,      // it runs without a listener: none started, its path taken by another, or its last
               // attempt to take its path again failed (it tries again every second)
    Quitting,  // it is ending: it takes nothing more
    Unknown,   // nothing readable: its lock files were removed, or it has not written yet
};

// What the lock of a running copy says.
struct Said {
    State state = State::Unknown;
    // The failure a start gives when that copy runs on another machine or in a session with
    // another /tmp, where nothing here reaches it; empty when it runs here (or did not say).
    std::string elsewhere;
};

// Why a place cannot hold the lock and what to do, as the user reads it.
struct Unusable {
    std::filesystem::path folder;
    std::string why;
};

// Who holds the copy's name without proving to be this user, as a start names it: a process of
// another user (its credentials, when it takes a connection), or one that takes none; or the name
// could not be bound at all, for another cause than being held (`error`).
struct Stranger {
    pid_t pid = 0; // 0: it took no connection
    uid_t uid = 0;
    int error = 0;
};

// Why the file whose status is `info` cannot be a lock that this user alone can take (a folder, a
// link, a pipe, another user's file, one with a second name, one others may open); empty when it
// can.
std::string not_a_lock(const struct stat &info);

class Locks {
public:
    // Every place this user can use, its lock file open. A failure is the message for the user: no
    // place is usable, or something other than a lock stands at a lock file's path.
    static Result<Locks> open(const std::filesystem::path &executable);

    enum class Taken {
        All,       // this start holds every lock: no copy runs
        Held,      // another process holds a lock: `said` tells what it says. A lock that says
                   // nothing lets the holder of the copy's name say instead, when it is this user's;
                   // when another holds the name, `stranger` says who
        Witnessed, // the lock files are free, but a process of this user holds the copy's name: its
                   // files were removed. `said` tells what it says; `holder` which process it is
        Unnamed,   // the lock files are free, but another process holds the copy's name (`stranger`),
                   // and no lock file in a place every session shares carries the claim of a copy
                   // that has ended: a copy may be making its removed lock files again, or run in a
                   // session this start shares no place with. This start holds every lock file
    };
    // Tries every lock and the copy's name without waiting; anything short of All and Unnamed holds
    // nothing.
    Result<Taken> take();
    // What the lock found held, or the holder of the name, says (after `take` answered Held or
    // Witnessed).
    Said said() const { return said_; }
    // The process that holds the copy's name (after `take` answered Witnessed).
    pid_t holder() const { return holder_; }
    // Who holds the copy's name without proving to be this user (after `take` answered Unnamed, or
    // Held by a lock that says nothing); none otherwise.
    const std::optional<Stranger> &stranger() const { return stranger_; }
    // The lock file found held (after `take` answered Held).
    const std::filesystem::path &held_file() const { return held_file_; }
    // Whether this start can use a place that every session of the user shares (the home's, the
    // runtime folder's), and not only the socket folder, which a session may have a /tmp of its own
    // for.
    bool shares_a_place() const;
    // Lets go of every lock this start took.
    void release();
    // This start is the application now: it keeps every lock, says it is starting and looks after
    // the lock files and its name until `stop_keeping` (or the process's exit) stops it.
    void keep();

    // The places left out, with why (for tests and messages).
    const std::vector<Unusable> &unusable() const { return unusable_; }

    struct Place {
        std::filesystem::path folder;
        std::filesystem::path file;
        support::Descriptor fd;
        bool shared = false;    // every session of the user finds the same folder
        bool unwritten = false; // the copy's last claim could not be written in it (said once)
    };

private:
    // Whether a lock this start holds in a place every session shares carries a claim.
    bool vouched() const;
    // What the holder of the copy's name says, when a held lock says nothing.
    void hear_name();

    std::filesystem::path executable_;
    std::vector<Place> places_; // every place in its order; no descriptor where it is left out
    std::vector<Unusable> unusable_;
    support::Descriptor witness_;
    std::string name_; // of the witness
    Said said_;
    pid_t holder_ = 0;
    std::optional<Stranger> stranger_;
    std::filesystem::path held_file_;
};

// Whether this process holds the lock: only that copy may take the socket's path again.
bool held();
// Says `state` in every lock this copy holds, and to whoever asks its name: the one writer of the
// claim. Any thread.
void announce(State state);
// Stops and joins the thread that looks after the lock files and the name, before the process
// destroys anything it reads: the exit event calls it, and so does the process's exit on any other
// way out. The locks stay held until the process ends. Nothing when this process keeps no lock.
void stop_keeping();

} // namespace command_line::claim
