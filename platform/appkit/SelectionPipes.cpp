#include "platform/appkit/SelectionPipes.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::appkit::selectionpipes {
namespace {

// A reader that takes no more data for this long is given up on.
constexpr guint writeLimitMs = 5000;

// A write to a pipe whose reader has closed it raises SIGPIPE, which ends the process unless it
// is ignored. Readers are other programs and may close early, so the signal is held back on this
// thread for the write and, when the write raised it, taken off again: the write fails with EPIPE
// and nothing else happens, whatever the process does with SIGPIPE elsewhere.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t n = write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !alreadyPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

// Data going to one reader through the pipe it handed over, written as the pipe drains so a slow
// reader never stalls the main loop. Owns itself until done.
struct Writer {
    std::string data;
    std::size_t at = 0;
    int fd = -1;
    guint watch = 0;
    guint limit = 0;

    std::function<void(bool)> finished;

    static void start(int fd, std::string data, std::function<void(bool)> finished) {
        auto* writer = new Writer{std::move(data), 0, fd, 0, 0, std::move(finished)};
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (writer->pump()) {
            writer->finish();
            return;
        }
        writer->watch = g_unix_fd_add(
            fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
            [](int, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<Writer*>(data);
                if (!self->pump()) return G_SOURCE_CONTINUE;
                self->watch = 0;
                self->finish();
                return G_SOURCE_REMOVE;
            },
            writer);
        writer->limit = g_timeout_add(
            writeLimitMs,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Writer*>(data);
                self->limit = 0;
                self->finish();
                return G_SOURCE_REMOVE;
            },
            writer);
    }

    // True when everything is written or the reader went away.
    bool pump() {
        while (at < data.size()) {
            const ssize_t n = writeWithoutSigpipe(fd, data.data() + at, data.size() - at);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return !(n < 0 && errno == EAGAIN);
        }
        return true;
    }

    void finish() {
        if (watch != 0) g_source_remove(watch);
        if (limit != 0) g_source_remove(limit);
        close(fd);
        auto told = std::move(finished);
        const bool all = at == data.size();
        delete this;
        if (told) told(all);
    }
};

// One snapshot in progress: a pipe per type, read as data comes, until every owner has closed its
// end or the time limit has passed.
struct Snapshot {
    struct Pipe {
        std::string type;
        int fd = -1;
        guint watch = 0;
        std::string data;
        bool complete = false;
        Snapshot* owner = nullptr;
    };
    std::vector<Pipe> pipes;
    SnapshotSizes sizes;
    std::size_t total = 0;  // the bytes held for the types still in
    guint limit = 0;
    std::function<void(std::vector<PasteboardItem>)> done;

    static gboolean readable(int, GIOCondition, gpointer data) {
        auto* pipe = static_cast<Pipe*>(data);
        char buffer[65536];
        while (true) {
            const ssize_t n = read(pipe->fd, buffer, sizeof buffer);
            if (n > 0) {
                const auto more = static_cast<std::size_t>(n);
                Snapshot& owner = *pipe->owner;
                if (pipe->data.size() + more > owner.sizes.perType ||
                    owner.total + more > owner.sizes.total) {
                    // Too big, alone or with the types taken so far: left out, and what it held
                    // goes at once, for the types still coming.
                    owner.total -= pipe->data.size();
                    std::string().swap(pipe->data);
                    break;
                }
                pipe->data.append(buffer, more);
                owner.total += more;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
            pipe->complete = n == 0;
            break;
        }
        pipe->watch = 0;
        close(pipe->fd);
        pipe->fd = -1;
        Snapshot* owner = pipe->owner;
        if (std::all_of(owner->pipes.begin(), owner->pipes.end(), [](const Pipe& p) { return p.fd < 0; })) {
            owner->finish();
        }
        return G_SOURCE_REMOVE;
    }

    void finish() {
        if (limit != 0) g_source_remove(limit);
        PasteboardItem item;
        for (auto& pipe : pipes) {
            if (pipe.watch != 0) g_source_remove(pipe.watch);
            if (pipe.fd >= 0) close(pipe.fd);
            if (pipe.complete) item.push_back({pipe.type, "", 8, std::move(pipe.data)});
        }
        std::vector<PasteboardItem> items;
        if (!item.empty()) items.push_back(std::move(item));
        auto callback = std::move(done);
        delete this;
        callback(std::move(items));
    }
};

}  // namespace

void later(std::function<void()> job) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void writeToReader(int fd, std::string data, std::function<void(bool)> finished) {
    Writer::start(fd, std::move(data), std::move(finished));
}

void readTypes(std::vector<std::pair<std::string, int>> pipes, std::chrono::milliseconds limit,
               std::function<void(std::vector<PasteboardItem>)> done, SnapshotSizes sizes) {
    auto* snapshot = new Snapshot;
    snapshot->done = std::move(done);
    snapshot->sizes = sizes;
    for (auto& [type, fd] : pipes) {
        if (fd < 0) continue;
        if (snapshot->pipes.size() == sizes.types) {
            close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        snapshot->pipes.push_back({type, fd, 0, {}, false, snapshot});
    }
    if (snapshot->pipes.empty()) {
        later([snapshot] { snapshot->finish(); });
        return;
    }
    // The pipes stay where they are from here on, so each watch may point at its own.
    for (auto& pipe : snapshot->pipes) {
        pipe.watch = g_unix_fd_add(pipe.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                                   &Snapshot::readable, &pipe);
    }
    snapshot->limit = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
            auto* snapshot = static_cast<Snapshot*>(data);
            snapshot->limit = 0;
            snapshot->finish();
            return G_SOURCE_REMOVE;
        },
        snapshot);
}

}  // namespace platform::appkit::selectionpipes
