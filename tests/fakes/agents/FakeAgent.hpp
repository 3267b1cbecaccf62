// What the fake agent programs share: an event log, the signal handler that logs and exits,
// the record of how they were started, and whole writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

extern char** environ;

namespace {

int logFd = -1;
std::mutex logMutex;

void logEvent(const std::string& text) {
    if (logFd < 0) return;
    const std::string line = text + "\n";
    std::lock_guard lock(logMutex);
    [[maybe_unused]] const ssize_t written = ::write(logFd, line.data(), line.size());
}

extern "C" void onSignal(int number) {
    // Only async-signal-safe calls here.
    const char* text = number == SIGINT ? "signal INT\n" : "signal TERM\n";
    if (logFd >= 0) [[maybe_unused]] ssize_t written = ::write(logFd, text, std::strlen(text));
    ::_exit(128 + number);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void record(const char* path, int argc, char** argv) {
    std::string text = "{\"arguments\":[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ",";
        text += jsonString(argv[i]);
    }
    text += "],\"environment\":{";
    bool first = true;
    for (char** entry = environ; *entry; ++entry) {
        const std::string pair = *entry;
        const auto equals = pair.find('=');
        if (equals == std::string::npos) continue;
        if (!first) text += ",";
        first = false;
        text += jsonString(pair.substr(0, equals)) + ":" + jsonString(pair.substr(equals + 1));
    }
    char cwd[4096];
    text += "},\"cwd\":" + jsonString(::getcwd(cwd, sizeof cwd) ? cwd : "") + "}\n";
    // Written to a temporary name first, so a reader never sees half a record.
    const std::string temporary = std::string(path) + ".partial";
    std::ofstream(temporary) << text;
    std::rename(temporary.c_str(), path);
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(count);
    }
}

/// The common start of a fake program whose variables begin with `prefix` ("FAKE_CLAUDE"):
/// opens the event log (`prefix`_LOG), logs and exits on SIGINT and SIGTERM, ignores SIGPIPE,
/// and writes the record (`prefix`_RECORD). Gives the script's path (`prefix`_SCRIPT), or
/// nothing.
const char* startFakeAgent(const std::string& prefix, int argc, char** argv) {
    if (const char* logPath = std::getenv((prefix + "_LOG").c_str())) {
        logFd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (const char* recordPath = std::getenv((prefix + "_RECORD").c_str())) record(recordPath, argc, argv);
    return std::getenv((prefix + "_SCRIPT").c_str());
}

}  // namespace
