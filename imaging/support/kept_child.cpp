#include "imaging/support/kept_child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imaging/support/child_side.h"

namespace imaging::isolated {

namespace {

// What the parent sends for each task, with the buffer's memory file beside it.
struct Request {
    Task task;
    std::size_t size;         // of the buffer
    std::size_t memoryLimit;  // above the child's memory at its start; 0: none
};

// The child's answer: 0 done, or one of its exit codes.
using Reply = std::int32_t;

// The socket's number in the child, where nothing else stays open.
constexpr int kChildSocket = 3;

pid_t waitFor(pid_t pid, int& status)
{
    pid_t r;
    do r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

bool sendRequest(int socket, const Request& request, int fd)
{
    iovec part{const_cast<Request*>(&request), sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do n = sendmsg(socket, &message, MSG_NOSIGNAL);  // a child that died must not end this process
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof request);
}

// In the child: the next request and its memory file; false when the parent has gone.
bool receiveRequest(Request& request, int& fd)
{
    iovec part{&request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(kChildSocket, &message, 0);
    while (n < 0 && errno == EINTR);
    const cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (n != ssize_t(sizeof request) || !c || c->cmsg_type != SCM_RIGHTS) return false;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return true;
}

// The child's whole life: tasks, one after another, until the parent closes the socket.
[[noreturn]] void serve(int socket, pid_t parent)
{
    child::quietCrashes();
    // Ends with the thread that started it, should that thread end without ending it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    // Nothing of the parent's stays open here (files, other children's sockets): a child that
    // kept another's socket would hide that one's death from the parent.
    if (socket != kChildSocket && dup2(socket, kChildSocket) < 0) _exit(child::kFailedExit);
    if (close_range(kChildSocket + 1, ~0u, 0) != 0)
        for (int fd = kChildSocket + 1; fd < 1024; ++fd) close(fd);
    const std::size_t start = child::dataSize();
    for (;;) {
        Request request;
        int fd = -1;
        if (!receiveRequest(request, fd)) _exit(0);
        void* p = mmap(nullptr, request.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        Reply reply = child::kFailedExit;
        if (p != MAP_FAILED) {
            child::boundData(request.memoryLimit > 0 && start > 0 ? start + request.memoryLimit : 0);
            try {
                reply = request.task({static_cast<std::uint8_t*>(p), request.size}) ? 0 : child::kFailedExit;
            } catch (const std::bad_alloc&) {
                reply = child::kOutOfMemoryExit;
            } catch (...) {}
            munmap(p, request.size);
        }
        if (send(kChildSocket, &reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply)) _exit(0);
    }
}

}  // namespace

bool KeptChild::start()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    // fork() in a threaded program: the child gets only this thread, glibc resets its malloc
    // locks in the child, and the child never takes a lock another thread may have held at the
    // fork (stdio, Qt): it only waits for tasks and runs them.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) serve(ends[1], parent);
    close(ends[1]);
    pid_ = pid;
    socket_ = ends[0];
    served_ = 0;
    return true;
}

void KeptChild::end()
{
    if (pid_ == 0) return;
    close(socket_);
    kill(pid_, SIGKILL);
    int status = 0;
    waitFor(pid_, status);
    pid_ = 0;
    socket_ = -1;
    served_ = 0;
}

Outcome KeptChild::run(SharedBuffer& buffer, Task task, std::chrono::milliseconds timeLimit, std::size_t memoryLimit)
{
    if (buffer.fd() < 0) return {Ending::CannotStart, "no memory file to share with a child"};
    const Request request{task, buffer.size(), memoryLimit};
    // A child that died while it waited (the system's out-of-memory killer, say) has done no
    // part of this task: a fresh one takes it.
    bool sent = pid_ != 0 && sendRequest(socket_, request, buffer.fd());
    if (!sent) {
        end();
        sent = start() && sendRequest(socket_, request, buffer.fd());
    }
    if (!sent) {
        end();
        return {Ending::CannotStart, "cannot start a child process"};
    }

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end();  // killed where it hangs
            return {Ending::TimedOut, "the work took too long and was stopped"};
        }
        pollfd p{socket_, POLLIN, 0};
        const int r = poll(&p, 1, int(std::min<std::int64_t>(left.count() + 1, 60000)));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) {
            end();
            return {Ending::CannotStart, "lost the child process"};
        }
    }
    Reply reply = -1;
    ssize_t n;
    do n = recv(socket_, &reply, sizeof reply, 0);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof reply)) {
        // The socket closed: the child ended in the middle of the task.
        close(socket_);
        int status = 0;
        const pid_t r = waitFor(pid_, status);
        pid_ = 0;
        socket_ = -1;
        served_ = 0;
        if (r > 0 && WIFSIGNALED(status))
            return {Ending::Crashed, "the work crashed (signal " + std::to_string(WTERMSIG(status)) + ")"};
        return {Ending::Failed, "the work failed"};
    }
    if (reply != 0) {
        end();  // whatever went wrong may have left its mark in the child
        if (reply == child::kOutOfMemoryExit) return {Ending::OutOfMemory, "the work ran out of memory"};
        return {Ending::Failed, "the work failed"};
    }
    if (++served_ >= tasksPerChild_) end();
    return {};
}

}  // namespace imaging::isolated
