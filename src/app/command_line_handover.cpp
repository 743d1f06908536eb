// A second start of the installed application: when the same user's copy of it already runs, the
// files of this start go to that copy over its command-line listener and this process ends, before
// it has opened a window or read a session record. Without the hand-over two processes would
// restore, and then write, the same window records.
//
// Which copy runs is told by the one-copy lock (command_line_claim.h), which the running copy holds
// for its whole life: a start that cannot reach the socket must still know that a copy runs. What
// a start does is decided by one table, below, of the lock, what it says and the answer at the
// socket.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "app/command_line_claim.h"
#include "platform/shell.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace command_line {

namespace {

constexpr auto HANDOVER_RETRY_PAUSE = std::chrono::milliseconds(100);
// The listener gives its main thread 30 seconds to take the files; a little more for its answer.
constexpr auto ANSWER_WAIT = std::chrono::seconds(35);
// A listener that keeps closing connections unread (all its places taken) for this long is as good
// as one that does not answer.
constexpr auto BUSY_WAIT = std::chrono::seconds(35);
// How long a start waits for a running copy that does not listen at its socket: one that says it
// listens while its socket file is gone, or says it has no listener since one attempt to take its path
// again failed. The copy notices a removed or replaced socket within a few seconds and tries its path
// again every second; one that can never listen there is named once the wait is over.
constexpr auto RELISTEN_WAIT = std::chrono::seconds(15);
// How long a start waits for a copy known only by its name (its lock files removed) to make its lock
// files again, which it does within a second or two: nothing that a user cannot take away backs that
// wait.
constexpr auto NAMED_WAIT = std::chrono::seconds(15);
// How long a start waits when another process holds the copy's name, so that the name cannot tell
// whether a copy runs, and no lock file says it: a copy whose lock files were removed makes them
// again within a second or two.
constexpr auto UNNAMED_WAIT = std::chrono::seconds(10);
// How long a start waits for a copy that quits to end, before it says so and ends.
constexpr auto QUIT_WAIT = std::chrono::seconds(35);
// A start that has waited this long for the running copy says so; a hand-over that takes less shows
// nothing.
constexpr auto NOTICE_AFTER = std::chrono::seconds(3);
// Shortens the answer wait for tests that stop a running copy; never lengthens it.
constexpr const char *ANSWER_WAIT_VARIABLE = "_LANTERNIX_TEST_ANSWER_WAIT_MS";
// One opening of the running copy takes at most this many files; a longer list goes in several.
constexpr std::size_t URLS_PER_REQUEST = 129;
// The room for the URLs in a line, with a margin for a request retried under a longer identity.
constexpr std::size_t REQUEST_ROOM = LINE_LIMIT - 512;

std::chrono::milliseconds answer_wait() {
    if (const char *text = std::getenv(ANSWER_WAIT_VARIABLE); text && *text) {
        char *end = nullptr;
        const long long ms = std::strtoll(text, &end, 10);
        if (end && *end == '\0' && ms > 0 && std::chrono::milliseconds(ms) < ANSWER_WAIT)
            return std::chrono::milliseconds(ms);
    }
    return ANSWER_WAIT;
}

enum class Answer {
    Unasked,     // not asked yet this round
    Unreachable, // no socket to ask: the socket folder fails its checks
    HandedOver,
    Absent,        // nothing accepts connections on the socket (no file, or one its process left behind)
    Busy,          // a listener accepted and closed without a word: it is stopping, or full
    NotResponding, // a listener took the connection and then said nothing in time: stopped, or stuck
    Other,         // another application answers: a listener that predates the hand-over
};

// How a listener from before the hand-over refuses its request: it knows only the launcher's members.
constexpr std::string_view PREDATES_HANDOVER = "unknown field `start`";

// A name as a message can show it: valid UTF-8 without control characters, and a very long one cut
// in its middle, so that a dialog or a terminal line stays readable.
std::string readable(std::string_view name) {
    constexpr std::size_t HEAD = 60;
    constexpr std::size_t TAIL = 40;
    auto clean = [](std::string_view part) {
        std::string out = support::lossy_utf8(part);
        for (char &c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        return out;
    };
    if (name.size() <= HEAD + TAIL + 20)
        return clean(name);
    // Cut between characters, never inside one.
    auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(name[at]) & 0xc0) == 0x80; };
    std::size_t head = HEAD;
    while (head > 0 && continuation(head))
        --head;
    std::size_t tail = name.size() - TAIL;
    while (tail < name.size() && continuation(tail))
        ++tail;
    return clean(name.substr(0, head)) + "…" + clean(name.substr(tail)) + " (" + std::to_string(name.size()) +
           " bytes)";
}

// The file a URL of this start names, as the user knows it.
std::string file_name(const std::string &url) {
    const auto paths = shell::paths_from_uri_list(url);
    return readable(paths.size() == 1 ? paths.front().native() : url);
}

// A listener that took the request and answered it with an error: whatever it is, this start does
// not run beside it.
std::string refused(const fs::path &socket, std::string_view why) {
    return "Lanternix is already running but refused what was asked (" + readable(why) +
           "), so nothing was opened. The program listening at " + socket.string() +
           " may be another version: quit it, then start Lanternix again / Lanternix ya está abierto pero "
           "rechazó lo pedido y no se abrió nada. Ciérralo y vuelve a abrir Lanternix";
}

// A connection the listener ended without a word: closed, or reset because it closed unread (all
// its places taken).
bool closed_early(const std::string &why) {
    return why == CLOSED_EARLY || why == support::os_error(ECONNRESET) || why == support::os_error(EPIPE);
}

struct Asked {
    Answer answer;
    // The running copy's own identity, when it said it is this application but another build of
    // it and then went no further: a listener from before builds were let through.
    std::optional<Identity> running;
    // The process listening at the socket, as its connection's credentials say; 0 when none did.
    pid_t listener = 0;
};

Identity identity_of(const support::Json &running) {
    auto text = [&](const char *key) {
        auto member = running.find(key);
        return member != running.end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    return {text("executable"), text("version"), text("build")};
}

// What a start waits for; each has its notice, and a bound unless a held lock file backs the wait
// (a copy still starting, or a process that has not said yet what it is).
enum class Waiting {
    Starting,     // the copy restores its session and listens once it is done
    Unready,      // a process holds the lock and has not said yet what it is
    Named,        // a copy runs whose lock files were removed: it makes them again
    Unnamed,      // no lock file is held and the name is another's: a copy may be making them again
    Unshared,     // as Unnamed, but this start shares no place with every session: it cannot run itself
    Silent,       // a process holds the lock and says nothing, and the name is another's
    Relistening,  // the copy's socket is gone, or it says it has no listener: it listens there again
    NotAnswering, // the copy took the connection and has not answered yet, or closes it unread
    Quitting,     // the copy is ending: this start runs once it has
};

std::string_view notice_of(Waiting waiting) {
    switch (waiting) {
    case Waiting::Starting:
        return "Lanternix is still starting. It will open what was asked when it is ready / Lanternix aún se "
               "está iniciando. Abrirá lo pedido cuando esté listo";
    case Waiting::Unready:
    case Waiting::Named:
        return "Lanternix is already running but is not ready yet. It will open what was asked when it is "
               "ready / Lanternix ya está abierto pero aún no está listo. Abrirá lo pedido cuando lo esté";
    case Waiting::Unnamed:
        return "Lanternix is making sure that it is not already running, since another process holds its "
               "name. It will open what was asked in a few seconds / Lanternix comprueba que no esté ya "
               "abierto, porque otro proceso tiene su nombre. Abrirá lo pedido en unos segundos";
    // Neither wait can promise what it ends in: a copy that shows itself takes the files, and otherwise
    // the start is refused.
    case Waiting::Unshared:
        return "Lanternix is making sure that it is not already running, since another process holds its "
               "name. Waiting a few seconds for a running Lanternix to show itself / Lanternix comprueba que "
               "no esté ya abierto, porque otro proceso tiene su nombre. Esperando unos segundos a que un "
               "Lanternix abierto se muestre";
    case Waiting::Silent:
        return "Lanternix may already be running: a process holds its one-copy lock but has not said what it "
               "is (its disk may be full). Waiting a few seconds for it to say / Lanternix puede estar ya "
               "abierto: un proceso tiene su bloqueo pero no ha dicho qué es (su disco puede estar lleno). "
               "Esperando unos segundos a que lo diga";
    case Waiting::Relistening:
        return "Lanternix is running and is making its command-line socket again. It will open what was "
               "asked "
               "in a moment / Lanternix está abierto y vuelve a crear su socket. Abrirá lo pedido en un "
               "momento";
    case Waiting::NotAnswering:
        return "Lanternix is running but has not answered yet (it may be busy). Waiting for it to open what "
               "was asked / Lanternix está abierto pero aún no responde. Esperando a que abra lo pedido";
    case Waiting::Quitting:
        return "Lanternix is quitting. It will start again once it has ended / Lanternix se está cerrando. "
               "Volverá a abrirse cuando haya terminado";
    }
    return {};
}

// How long a start waits for the same thing before it gives up; none: as long as the copy lives.
std::optional<std::chrono::steady_clock::duration> bound_of(Waiting waiting) {
    switch (waiting) {
    case Waiting::Starting:
    case Waiting::Unready:
        return std::nullopt;
    case Waiting::Named:
        return NAMED_WAIT;
    case Waiting::Unnamed:
    case Waiting::Unshared:
    case Waiting::Silent:
        return UNNAMED_WAIT;
    case Waiting::Relistening:
        return RELISTEN_WAIT;
    case Waiting::NotAnswering:
        return BUSY_WAIT;
    case Waiting::Quitting:
        return QUIT_WAIT;
    }
    return std::nullopt;
}

// A wait that the start left for longer than this starts its time anew when it comes back; one left
// for a look or two (another start held the lock for a moment while it decided) goes on.
constexpr auto RESUMED_WITHIN = std::chrono::seconds(2);

// The time of a start: since when it waits for what, and the notice it shows once it has waited a
// few seconds, said again when what it waits for changes.
class Waiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit Waiter(std::function<void(std::string_view)> notice) : notice_(std::move(notice)) {}

    // The start waits for `what` (again): true once it has waited for it past its bound. A wait for
    // something else, that lasted longer than a moment, starts the time of `what` anew.
    bool past_bound(Waiting what) {
        const auto now = Clock::now();
        auto &[since, seen] = times_[what];
        if (seen == Clock::time_point{} || (what != waiting_ && now - seen > RESUMED_WITHIN))
            since = now;
        seen = now;
        waiting_ = what;
        show(what);
        const auto bound = bound_of(what);
        return bound && now - since > *bound;
    }
    // Shows the notice of `what` when its time has come and it does not show it already.
    void show(Waiting what) {
        if (!notice_ || Clock::now() < due() || shown_ == what)
            return;
        shown_ = what;
        notice_(notice_of(what));
    }
    Clock::time_point due() const { return began_ + NOTICE_AFTER; }

private:
    const std::function<void(std::string_view)> notice_;
    const Clock::time_point began_ = Clock::now();
    std::optional<Waiting> waiting_;
    // For each thing waited for: since when, and when the start last waited for it.
    std::map<Waiting, std::pair<Clock::time_point, Clock::time_point>> times_;
    std::optional<Waiting> shown_;
};

// The process listening at the other end of a connection; 0 when the system does not say.
pid_t listening_process(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
}

// A process of this user as a message names it, so that the user can tell what holds Lanternix up.
std::string process_named(pid_t pid) {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return "process " + std::to_string(pid) +
           (error ? std::string() : " (" + readable(program.native()) + ")");
}

// One attempt: the request, the listener's introduction and, when it is this application, its answer.
Result<Asked> ask(const fs::path &socket, const Identity &self, const std::vector<std::string> &urls,
                  Waiter &waiter) {
    auto connected = connect_socket(socket);
    if (!connected)
        return Asked{Answer::Absent, {}};
    support::Descriptor fd(*connected);
    // Not one path goes to a listener of another user.
    LX_TRY_VOID(listener_is_ours(fd.get(), socket));
    const pid_t listener = listening_process(fd.get());
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    support::Json request = to_json(self);
    request["urls"] = urls;
    if (auto sent = send_all(fd.get(), support::dump(support::Json{{"start", std::move(request)}}) + "\n");
        !sent)
        return Asked{
            sent.error() == support::os_error(EAGAIN) ? Answer::NotResponding : Answer::Busy, {}, listener};
    LineReader reader(fd.get());
    // The answer's time counts from the request, not from the start: after a wait of its own the
    // start's notice is long due, and a read bounded by it would end before it looked.
    const auto sent = std::chrono::steady_clock::now();
    const auto deadline = sent + answer_wait();
    const auto notice_due = std::max(waiter.due(), sent + NOTICE_AFTER);
    // A listener that takes its time is waited for with the notice shown once it is due.
    auto answer = [&]() -> Result<support::Json> {
        reader.set_deadline(std::min(deadline, notice_due));
        auto got = line(reader);
        if (got || !reader.timed_out() || std::chrono::steady_clock::now() >= deadline)
            return got;
        waiter.show(Waiting::NotAnswering);
        reader.set_deadline(deadline);
        return line(reader);
    };
    auto first = answer();
    if (!first) {
        if (reader.timed_out())
            return Asked{Answer::NotResponding, {}, listener};
        if (closed_early(first.error()))
            return Asked{Answer::Busy, {}, listener};
        if (first.error().starts_with(PREDATES_HANDOVER))
            return Asked{Answer::Other, {}, listener};
        // An error answer is never taken for another application: that would make a second copy.
        return fail(refused(socket, first.error()));
    }
    const auto running = first->is_object() ? first->find("running") : first->end();
    if (running == first->end() || !running->is_object())
        return Asked{Answer::Other, {}, listener};
    const Identity other = identity_of(*running);
    if (other.executable != self.executable)
        return Asked{Answer::Other, {}, listener};
    auto second = answer();
    if (!second) {
        if (reader.timed_out())
            return Asked{Answer::NotResponding, {}, listener};
        if (second.error() == CLOSED_EARLY)
            return Asked{Answer::Busy, other == self ? std::nullopt : std::optional(other), listener};
        return fail(refused(socket, second.error()));
    }
    if (!second->is_object() || second->value("ok", support::Json()) != support::Json(true))
        return fail("Lanternix did not open the editing window");
    return Asked{Answer::HandedOver, {}, listener};
}

// Asks as `ask`, and a copy of another build that stopped after its introduction once more under
// the identity it gave: copies from before builds were let through take only their own.
Result<Asked> ask_running(const fs::path &socket, const Identity &self, const std::vector<std::string> &urls,
                          Waiter &waiter) {
    auto asked = LX_TRY(ask(socket, self, urls, waiter));
    if (asked.answer == Answer::Busy && asked.running)
        asked = LX_TRY(ask(socket, *asked.running, urls, waiter));
    return asked;
}

// The URLs in requests that each fit a line of the listener and one opening of the running copy. A
// URL that fits no request is refused by name before anything is sent: the listener would refuse
// the line, and its refusal must not be taken for the absence of a copy.
Result<std::vector<std::vector<std::string>>> batches(const Identity &self,
                                                      const std::vector<std::string> &urls) {
    support::Json empty = to_json(self);
    empty["urls"] = support::Json::array();
    const std::size_t base = support::dump(support::Json{{"start", empty}}).size() + 1;
    std::vector<std::vector<std::string>> out(1);
    std::size_t size = base;
    for (const auto &url : urls) {
        const std::size_t more = support::dump(support::Json(url)).size() + 1;
        if (base + more > REQUEST_ROOM)
            return fail("This file's name is too long for Lanternix to open (its address is over 64 KiB), so "
                        "nothing was opened: " +
                        file_name(url) +
                        " / El nombre de este archivo es demasiado largo para Lanternix y no se abrió nada");
        if (!out.back().empty() && (size + more > REQUEST_ROOM || out.back().size() == URLS_PER_REQUEST)) {
            out.emplace_back();
            size = base;
        }
        out.back().push_back(url);
        size += more;
    }
    return out;
}

// `listener`: the process at the socket, named when known.
std::string not_responding(pid_t listener) {
    const std::string which = listener > 0
                                  ? " (" + process_named(listener) + " listens at its command-line socket)"
                                  : std::string();
    return "Lanternix is already running but is not responding" + which +
           ", so it did not open what was asked. Try again when it responds, or quit it first / Lanternix ya "
           "está abierto pero no responde y no abrió lo pedido. Vuelve a intentarlo cuando responda, o "
           "ciérralo antes";
}

// A process of this user holds the copy's name, but no lock file, and made none again in time.
std::string named_only(pid_t holder) {
    const std::string which = process_named(holder);
    return std::string("Lanternix cannot tell whether it is already running, so it did not start: ") + which +
           " holds the name of a running Lanternix, but none of its one-copy lock files, and did not make "
           "them again. Quit that process (kill " +
           std::to_string(holder) +
           "), then start Lanternix again / Lanternix no puede saber si ya está abierto y no se inició: el "
           "proceso " +
           std::to_string(holder) +
           " tiene el nombre de Lanternix pero no su bloqueo. Ciérralo y vuelve a abrir Lanternix";
}

// Who holds the copy's name without proving to be this user, as a clause of a message.
std::string name_held_by(const claim::Stranger &stranger) {
    if (stranger.error != 0)
        return "the name by which a running Lanternix is found cannot be used here (" +
               support::os_error(stranger.error) + ")";
    if (stranger.pid > 0)
        return process_named(stranger.pid) + " of another user (user id " + std::to_string(stranger.uid) +
               ") holds the name by which a running Lanternix is found";
    return "a process that takes no connection holds the name by which a running Lanternix is found";
}

// The copy's name is another's and this start shares no lock place with every session: a copy may run
// in one with a /tmp of its own, where nothing here can see it.
std::string unnamed(const claim::Stranger &stranger, const std::vector<claim::Unusable> &left_out) {
    std::string text = "Lanternix cannot tell whether it is already running in another session, so it did "
                       "not start: " +
                       name_held_by(stranger) +
                       ", and none of the places of its one-copy lock that every session shares can be used.";
    for (const auto &place : left_out)
        text += " " + place.folder.string() + ": " + place.why + ".";
    return text +
           " Then start Lanternix again, or ask for that process to be ended / Lanternix no puede saber "
           "si ya está abierto en otra sesión y no se inició: otro proceso tiene su nombre y ningún "
           "lugar de su bloqueo que compartan todas las sesiones se puede usar. Arréglalo y vuelve a "
           "abrir Lanternix, o pide que se termine ese proceso";
}

// A process holds a lock file without saying what it is, and the copy's name is another's.
std::string silent(const fs::path &file, const claim::Stranger &stranger) {
    return "Lanternix cannot tell whether it is already running, so it did not start: a process holds its "
           "one-copy lock " +
           file.string() + " but has written nothing in it (its disk may be full), and " +
           name_held_by(stranger) +
           ". Make room on that disk, or quit the Lanternix that runs, then start Lanternix again / "
           "Lanternix "
           "no puede saber si ya está abierto y no se inició: un proceso tiene su bloqueo " +
           file.string() +
           " sin escribir nada en él, y otro proceso tiene su nombre. Libera espacio o cierra Lanternix y "
           "vuelve a abrirlo";
}

std::string folder_taken(const fs::path &folder) {
    return "Lanternix is already running, but this start cannot reach it: the folder " + folder.string() +
           " belongs to another user or others can write to it. Remove that folder (or ask an administrator "
           "to), then start Lanternix again / Lanternix ya está abierto, pero no se puede llegar a él: la "
           "carpeta " +
           folder.string() + " es de otro usuario. Elimínala y vuelve a abrir Lanternix";
}

std::string no_listener() {
    return "Lanternix is already running without its command line, so it cannot take what was asked. Quit "
           "it, then start Lanternix again / Lanternix ya está abierto sin su línea de comandos. Ciérralo y "
           "vuelve a abrir Lanternix";
}

std::string socket_gone(const fs::path &socket) {
    const std::string path = socket.string();
    return "Lanternix is already running, but its command-line socket " + path +
           " is gone and did not come back, so it did not open what was asked. Quit Lanternix, then "
           "start it again / Lanternix ya está abierto, pero su socket " +
           path +
           " ha desaparecido y no volvió, así que no abrió lo pedido. Ciérralo y vuelve a abrir Lanternix";
}

std::string still_quitting() {
    return "Lanternix is quitting but has not ended, so it did not start again. Start it again once it has "
           "ended / Lanternix se está cerrando pero no ha terminado y no se volvió a abrir. Ábrelo de nuevo "
           "cuando haya terminado";
}

// --- The decision of a start, at each look: the lock, what the copy holding it says, and the
// answer at the socket.

enum class Lock {
    Unseen,  // not looked at yet: a copy that listens takes the files before any look at the lock
    Free,    // this start holds it: no copy of this application runs
    Held,    // a copy runs (or a start deciding, for a moment)
    Named,   // its files are free, but a process of this user holds the copy's name: a copy whose lock
             // files were removed. It takes the course of a held lock, but no lock backs its wait.
    Unnamed, // its files are free and nothing vouches that no copy runs: another process holds the
             // copy's name. This start holds nothing while it waits for a copy to take them again.
};

// What the copy holding the lock says, as the table reads it.
// Silent: a held lock that says nothing, while another process holds the copy's name.
enum class Claim { Any, Starting, Listening, Deaf, Quitting, Unknown, Silent, Elsewhere };

Claim claim_of(const claim::Said &said) {
    if (!said.elsewhere.empty())
        return Claim::Elsewhere;
    switch (said.state) {
    case claim::State::Starting:
        return Claim::Starting;
    case claim::State::Listening:
        return Claim::Listening;
    case claim::State::Deaf:
        return Claim::Deaf;
    case claim::State::Quitting:
        return Claim::Quitting;
    case claim::State::Unknown:
        return Claim::Unknown;
    }
    return Claim::Unknown;
}

enum class Act {
    Ask,    // ask the socket
    Look,   // look at the lock
    Done,   // the files were handed over: this start ends
    Run,    // no copy runs: this start is the application
    Wait,   // look again in a moment, for `waiting`
    Refuse, // a copy runs but cannot take the files: this start ends, saying `why`
};

enum class Why { None, NotResponding, NoListener, FolderTaken, Elsewhere };

struct Course {
    Act act;
    Waiting waiting = Waiting::Starting;
    Why why = Why::None;
};

constexpr Course ask_it{Act::Ask}, look{Act::Look}, done{Act::Done}, run{Act::Run};
constexpr Course wait(Waiting waiting) {
    return {Act::Wait, waiting};
}
constexpr Course refuse(Why why) {
    return {Act::Refuse, Waiting::Starting, why};
}

struct Row {
    Lock lock;
    Claim claim;                  // Any: whatever the copy says
    std::optional<Answer> answer; // none: whatever the answer
    Course course;
};

// The first row that matches decides; a Named lock matches the rows of a held one too. A start asks
// the socket first; an answer that hands over or hangs decides before the lock, any other sends it to
// the lock. A free lock makes this start the application unless something at the socket takes the
// files or is busy; a held one never does. Only a held lock file backs a wait without bound: a copy
// known by its name alone is waited for a bounded time, then named, and so is a held lock that says
// nothing while another process holds the name. A copy that says it has no listener is asked as well,
// and waited for a bounded time as one whose socket is gone: it takes its path again every second, and
// is named once the wait is over. Free lock files that nothing vouches for while another holds the
// name make a start wait a bounded time for a copy to take them again; then it runs when it holds a
// place every session shares, and is refused otherwise.
// clang-format off
constexpr Row COURSES[] = {
    // lock       claim              answer                  course
    {Lock::Unseen, Claim::Any,       Answer::Unasked,        ask_it},
    {Lock::Unseen, Claim::Any,       Answer::HandedOver,     done},
    {Lock::Unseen, Claim::Any,       Answer::NotResponding,  refuse(Why::NotResponding)},
    {Lock::Unseen, Claim::Any,       std::nullopt,           look},

    {Lock::Free,   Claim::Any,       Answer::Unasked,        ask_it},
    {Lock::Free,   Claim::Any,       Answer::HandedOver,     done}, // a copy of a build before the lock
    {Lock::Free,   Claim::Any,       Answer::NotResponding,  refuse(Why::NotResponding)},
    {Lock::Free,   Claim::Any,       Answer::Busy,           wait(Waiting::NotAnswering)},
    {Lock::Free,   Claim::Any,       std::nullopt,           run}, // nothing there, or another application

    {Lock::Unnamed, Claim::Any,      Answer::Unasked,        ask_it},
    {Lock::Unnamed, Claim::Any,      Answer::HandedOver,     done},
    {Lock::Unnamed, Claim::Any,      Answer::NotResponding,  refuse(Why::NotResponding)},
    {Lock::Unnamed, Claim::Any,      Answer::Busy,           wait(Waiting::NotAnswering)},
    {Lock::Unnamed, Claim::Any,      std::nullopt,           wait(Waiting::Unnamed)},

    {Lock::Held,   Claim::Elsewhere, std::nullopt,           refuse(Why::Elsewhere)},
    {Lock::Held,   Claim::Quitting,  std::nullopt,           wait(Waiting::Quitting)},
    {Lock::Held,   Claim::Any,       Answer::Unreachable,    refuse(Why::FolderTaken)},
    {Lock::Held,   Claim::Any,       Answer::Unasked,        ask_it},
    {Lock::Held,   Claim::Any,       Answer::HandedOver,     done},
    {Lock::Held,   Claim::Any,       Answer::NotResponding,  refuse(Why::NotResponding)},
    {Lock::Held,   Claim::Any,       Answer::Other,          refuse(Why::NoListener)},
    {Lock::Held,   Claim::Any,       Answer::Busy,           wait(Waiting::NotAnswering)},
    {Lock::Held,   Claim::Listening, Answer::Absent,         wait(Waiting::Relistening)},
    {Lock::Held,   Claim::Deaf,      Answer::Absent,         wait(Waiting::Relistening)},
    {Lock::Named,  Claim::Any,       Answer::Absent,         wait(Waiting::Named)},
    {Lock::Held,   Claim::Silent,    Answer::Absent,         wait(Waiting::Silent)},
    {Lock::Held,   Claim::Unknown,   Answer::Absent,         wait(Waiting::Unready)},
    {Lock::Held,   Claim::Any,       Answer::Absent,         wait(Waiting::Starting)},
};
// clang-format on

Course decide(Lock lock, Claim claim, Answer answer) {
    for (const auto &row : COURSES)
        if ((row.lock == lock || (lock == Lock::Named && row.lock == Lock::Held)) &&
            (row.claim == Claim::Any || row.claim == claim) && (!row.answer || *row.answer == answer))
            return row.course;
    return refuse(Why::NotResponding); // every case has its row; never reached
}

// The first request of a start, which decides its course: handed over, on its own, or refused.
Result<Start> first_request(const fs::path &executable, const Result<fs::path> &socket, const Identity &self,
                            const std::vector<std::string> &urls,
                            const std::function<void(std::string_view)> &still_waiting) {
    Waiter waiter(still_waiting);
    // Without a usable socket folder there is nothing to ask; its listener says why when no copy runs.
    const Answer unasked = socket ? Answer::Unasked : Answer::Unreachable;
    std::optional<claim::Locks> locks;
    Lock lock = Lock::Unseen;
    Claim said = Claim::Any;
    claim::Said words;
    Answer answer = unasked;
    pid_t listener = 0; // the process that last answered at the socket
    // Waited past its bound for a copy to take free lock files again, while another holds the name.
    bool settled = false;
    while (true) {
        const Course course = decide(lock, said, answer);
        switch (course.act) {
        case Act::Ask: {
            const Asked asked = LX_TRY(ask_running(*socket, self, urls, waiter));
            answer = asked.answer;
            if (asked.listener > 0)
                listener = asked.listener;
            continue;
        }
        case Act::Done:
            return Start::HandedOver;
        case Act::Run:
            locks->keep();
            return Start::OnItsOwn;
        case Act::Refuse:
            switch (course.why) {
            case Why::NotResponding:
            case Why::None:
                return fail(not_responding(listener));
            case Why::NoListener:
                return fail(no_listener());
            case Why::FolderTaken:
                return fail(folder_taken(socket_folder()));
            case Why::Elsewhere:
                return fail(words.elsewhere);
            }
            break;
        case Act::Wait: {
            Waiting waiting = course.waiting;
            // A copy that lost its lock files would take a shared place again within the wait; one in a
            // session that shares none with this start could still run unseen after it.
            if (waiting == Waiting::Unnamed && locks && !locks->shares_a_place())
                waiting = Waiting::Unshared;
            if (locks)
                locks->release();
            if (!waiter.past_bound(waiting)) {
                std::this_thread::sleep_for(HANDOVER_RETRY_PAUSE);
                break;
            }
            switch (waiting) {
            case Waiting::Relistening:
                return fail(said == Claim::Deaf ? no_listener() : socket_gone(*socket));
            case Waiting::Quitting:
                return fail(still_quitting());
            case Waiting::Named:
                return fail(named_only(locks->holder()));
            case Waiting::Silent:
                return fail(silent(locks->held_file(), locks->stranger().value_or(claim::Stranger{})));
            case Waiting::Unshared:
                return fail(unnamed(locks->stranger().value_or(claim::Stranger{}), locks->unusable()));
            case Waiting::Unnamed:
                settled = true;
                break;
            default:
                return fail(not_responding(listener));
            }
            break;
        }
        case Act::Look:
            break;
        }
        if (!locks)
            locks = LX_TRY(claim::Locks::open(executable));
        switch (LX_TRY(locks->take())) {
        case claim::Locks::Taken::All:
            lock = Lock::Free;
            said = Claim::Any;
            break;
        case claim::Locks::Taken::Held:
            lock = Lock::Held;
            words = locks->said();
            said = claim_of(words);
            if (said == Claim::Unknown && locks->stranger())
                said = Claim::Silent;
            break;
        case claim::Locks::Taken::Unnamed:
            said = Claim::Any;
            if (settled) {
                lock = Lock::Free;
                break;
            }
            lock = Lock::Unnamed;
            locks->release(); // so that a copy can take its lock files again meanwhile
            break;
        case claim::Locks::Taken::Witnessed:
            lock = Lock::Named;
            words = locks->said();
            said = claim_of(words);
            break;
        }
        answer = unasked;
    }
}

} // namespace

Result<Start> hand_over(const std::vector<std::string> &urls,
                        const std::function<void(std::string_view)> &still_waiting) {
    auto executable = current_executable();
    if (!executable || !app_bundle::installed(*executable) || !require())
        return Start::OnItsOwn;
    // A socket folder that fails its checks does not stop a start when no copy runs; its listener
    // then says why.
    const Result<fs::path> socket = endpoint(*executable);
    const Identity self = running_identity(*executable);

    const auto requests = LX_TRY(batches(self, urls));
    const Start start = LX_TRY(first_request(*executable, socket, self, requests.front(), still_waiting));
    if (start != Start::HandedOver)
        return start;
    // The rest go to the copy that took the first; a request is sent once, and what it did not take
    // is named.
    std::vector<std::string> missed;
    std::string why;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        Waiter quiet({});
        auto asked = ask_running(*socket, self, requests[i], quiet);
        if (asked && asked->answer == Answer::HandedOver)
            continue;
        if (why.empty())
            why = asked ? (asked->answer == Answer::NotResponding ? "it stopped responding"
                                                                  : "it stopped listening")
                        : asked.error();
        missed.insert(missed.end(), requests[i].begin(), requests[i].end());
    }
    if (missed.empty())
        return Start::HandedOver;
    std::string names;
    for (std::size_t i = 0; i < missed.size() && i < 10; ++i)
        names += "\n" + file_name(missed[i]);
    if (missed.size() > 10)
        names += "\n… (" + std::to_string(missed.size() - 10) + " more / más)";
    return fail("Lanternix opened only some of the files (" + why + "). These " +
                std::to_string(missed.size()) + " were not opened / Estos no se abrieron:" + names);
}

} // namespace command_line
