// fake_claude: stands in for the Claude Code program in the runner's tests.
//
// It plays a script whose path is in FAKE_CLAUDE_SCRIPT, one command per line:
//   line TEXT          writes TEXT and a line feed to standard output
//   write TEXT         writes TEXT with no line feed
//   sleep MS           sleeps MS milliseconds
//   approve TAG JSON   posts JSON to KELO_APPROVAL_URL with KELO_APPROVAL_TOKEN, as the tool
//                      server's approval tool does, and logs "reply TAG STATUS BODY" (or
//                      "reply TAG none" when the endpoint closed without a reply)
//   approve-async TAG JSON  the same on a thread of its own; "join" waits for all of them
//   ignore SIGNAL      ignores INT or TERM from now on (the default is to log and exit)
//   input              waits for the end of standard input and logs "input closed"
//   close-output       closes standard output
//   wait-file PATH     waits until PATH exists
//   hold               waits for a signal (or until its parent is gone, as wait-file does)
//   leave-group        forks a helper that leads a process group of its own and ends with
//                      this program, joins that group (so the group it was started in is
//                      gone), and logs "helper PID"
//   exit STATUS        logs "exit STATUS" and exits with STATUS
// At the end of the script it exits with status 0. On SIGINT or SIGTERM it logs
// "signal INT" or "signal TERM" and exits with 128 + the signal number.
//
// FAKE_CLAUDE_RECORD names a file that receives, at start, a JSON object with the
// arguments ("arguments"), the environment ("environment") and the working folder ("cwd").
// FAKE_CLAUDE_LOG names a file to which the events above are appended, one per line.
#include "FakeAgent.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One POST to the loopback approval endpoint; logs what came back.
void approve(const std::string& tagged) {
    const auto space = tagged.find(' ');
    const std::string tag = tagged.substr(0, space);
    const std::string body = space == std::string::npos ? "" : tagged.substr(space + 1);
    const char* url = std::getenv("KELO_APPROVAL_URL");
    const char* token = std::getenv("KELO_APPROVAL_TOKEN");
    const std::string prefix = "http://127.0.0.1:";
    if (!url || !token || std::string(url).rfind(prefix, 0) != 0) {
        logEvent("reply " + tag + " unavailable");
        return;
    }
    const std::string rest = std::string(url).substr(prefix.size());
    const auto slash = rest.find('/');
    const int port = std::atoi(rest.substr(0, slash).c_str());
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        logEvent("reply " + tag + " none");
        return;
    }
    std::ostringstream request;
    request << "POST " << path << " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " << token
            << "\r\nContent-Type: application/json\r\nContent-Length: " << body.size() << "\r\n\r\n"
            << body;
    const std::string bytes = request.str();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) break;
        sent += static_cast<std::size_t>(count);
    }
    std::string reply;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    const auto headEnd = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
        logEvent("reply " + tag + " none");
        return;
    }
    logEvent("reply " + tag + " " + reply.substr(9, 3) + " " + reply.substr(headEnd + 4));
}

void waitForInputEnd() {
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(0, chunk, sizeof chunk);
        if (count == 0) break;
        if (count < 0 && errno != EINTR) break;
    }
    logEvent("input closed");
}

// A test process that died leaves no fake waiting forever: the waits end with it.
pid_t originalParent = 0;
void exitIfOrphaned() {
    if (::getppid() != originalParent) ::_exit(125);
}

// A helper in a group of its own, which this program then joins: a program that leaves the
// group it was started in.
void leaveGroup() {
    const pid_t parent = ::getpid();
    const pid_t helper = ::fork();
    if (helper < 0) {
        logEvent("fork failed");
        return;
    }
    if (helper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        for (;;) ::pause();
    }
    // Both from here, so the group exists before this program joins it.
    if (::setpgid(helper, helper) != 0 || ::setpgid(0, helper) != 0) {
        logEvent(std::string("setpgid failed: ") + std::strerror(errno));
        return;
    }
    logEvent("helper " + std::to_string(helper));
}

int signalNumber(const std::string& name) { return name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : 0; }

}  // namespace

int main(int argc, char** argv) {
    originalParent = ::getppid();
    const char* scriptPath = startFakeAgent("FAKE_CLAUDE", argc, argv);
    if (!scriptPath) {
        std::fputs("fake_claude: FAKE_CLAUDE_SCRIPT is not set\n", stderr);
        return 2;
    }
    std::ifstream script(scriptPath);
    std::vector<std::thread> pending;
    std::string command;
    while (std::getline(script, command)) {
        const auto space = command.find(' ');
        const std::string verb = command.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : command.substr(space + 1);
        if (verb == "line") {
            writeAll(1, argument + "\n");
        } else if (verb == "write") {
            writeAll(1, argument);
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argument.c_str())));
        } else if (verb == "approve") {
            approve(argument);
        } else if (verb == "approve-async") {
            pending.emplace_back([argument] { approve(argument); });
        } else if (verb == "join") {
            for (auto& thread : pending) thread.join();
            pending.clear();
        } else if (verb == "ignore") {
            ::signal(signalNumber(argument), SIG_IGN);
        } else if (verb == "input") {
            waitForInputEnd();
        } else if (verb == "close-output") {
            ::close(1);
        } else if (verb == "leave-group") {
            leaveGroup();
        } else if (verb == "hold") {
            for (;;) {
                exitIfOrphaned();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } else if (verb == "wait-file") {
            while (::access(argument.c_str(), F_OK) != 0) {
                exitIfOrphaned();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (verb == "exit") {
            logEvent("exit " + argument);
            ::_exit(std::atoi(argument.c_str()));
        }
    }
    for (auto& thread : pending) thread.join();
    return 0;
}
