// LineSplitter's bounded buffer.
#include "mcp/LineSplitter.hpp"

namespace kelo::mcp {

void LineSplitter::append(const char* data, std::size_t size) {
    if (overlong_) {
        for (std::size_t i = 0; i < size; ++i) blank_.feed(data[i]);
        return;
    }
    // One byte beyond the limit is kept so that a CR before the LF can still be dropped
    // from a line of exactly the limit.
    if (line_.size() + size <= limit_ + 1) {
        line_.append(data, size);
        return;
    }
    overlong_ = true;
    for (char byte : line_) blank_.feed(byte);
    for (std::size_t i = 0; i < size; ++i) blank_.feed(data[i]);
    line_.clear();
    line_.shrink_to_fit();
}

}  // namespace kelo::mcp
