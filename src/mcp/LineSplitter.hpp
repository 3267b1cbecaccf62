// Cuts standard input into lines with bounded memory: a line longer than the limit is
// discarded as it arrives and only reported, never held whole.
#pragma once

#include "kelo/platform/UTF8.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace kelo::mcp {

class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit) : limit_(limit) {}

    /// Calls `onLine(bytes, overlong)` for each line ended by LF (a CR before the LF is
    /// dropped). For an over-long line `bytes` is empty and `overlong` true; an over-long
    /// line of white space only is dropped here, as it would be after trimming.
    template <class OnLine>
    void feed(const char* data, std::size_t size, OnLine&& onLine) {
        while (size > 0) {
            const void* found = std::memchr(data, '\n', size);
            const std::size_t take = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
            append(data, take);
            data += take;
            size -= take;
            if (found) {
                ++data;
                --size;
                deliver(onLine);
            }
        }
    }

    /// End of input: delivers a last line that had no LF.
    template <class OnLine>
    void finish(OnLine&& onLine) {
        if (!line_.empty() || overlong_) deliver(onLine);
    }

private:
    void append(const char* data, std::size_t size);

    template <class OnLine>
    void deliver(OnLine& onLine) {
        if (overlong_) {
            // A CR before the LF counts as part of the separator, and it is white space anyway.
            const bool blank = blank_.blank();
            overlong_ = false;
            blank_.reset();
            line_.clear();
            if (!blank) onLine(std::string_view(), true);
            return;
        }
        std::string_view line(line_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        onLine(line, false);
        line_.clear();
    }

    std::size_t limit_;
    std::string line_;
    bool overlong_ = false;
    platform::BlankDetector blank_;
};

}  // namespace kelo::mcp
