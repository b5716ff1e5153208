// Running the outside line counter.
#include "line_counter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ombix::utils {
namespace {

// Closes the descriptors it holds on every way out.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset(int to = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = to;
    }
};

// A descriptor above the standard three, so that the child's dup2 onto its
// standard output always makes a fresh, inheritable copy.
int above_standard(int fd) {
    if (fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

}  // namespace

ProgramOutput run_program(const std::vector<std::string>& argv) {
    ProgramOutput result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.spawn_error = errno;
        return result;
    }
    Fd reader, writer;
    reader.fd = fds[0];
    writer.fd = fds[1];
    writer.fd = above_standard(writer.fd);
    if (writer.fd < 0) {
        result.spawn_error = errno;
        return result;
    }

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, writer.fd, STDOUT_FILENO);
    // The child starts with the default handling of the signals the
    // interpreter ignores (SIGPIPE, SIGXFSZ) and nothing blocked.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    writer.reset();
    if (rc != 0) {
        result.spawn_error = rc;
        return result;
    }

    char buf[4096];
    for (;;) {
        ssize_t n = ::read(reader.fd, buf, sizeof buf);
        if (n > 0)
            result.out.append(buf, (std::size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    reader.reset();
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace ombix::utils
