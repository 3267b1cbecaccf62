// RelaySource: a source that a task's result cites.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>

namespace kelo {

/// A source that a task's result cites. Equal sources hash alike, so a source can be a member
/// of a set or a key of a map.
struct RelaySource {
    std::string title;
    std::string url;

    friend bool operator==(const RelaySource&, const RelaySource&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("title", &RelaySource::title),
                          json::requiredField("url", &RelaySource::url)};
    }
};

}  // namespace kelo

/// Combines the hash of `title`, then that of `url`.
template <>
struct std::hash<kelo::RelaySource> {
    std::size_t operator()(const kelo::RelaySource& source) const noexcept {
        const std::hash<std::string> hashText;
        std::size_t seed = hashText(source.title);
        // The combining step of boost::hash_combine (64-bit constant).
        seed ^= hashText(source.url) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};
