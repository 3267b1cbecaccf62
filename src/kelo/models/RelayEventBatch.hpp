// RelayEventBatch: a page of workspace events.
#pragma once

#include "kelo/models/RelayEvent.hpp"

#include <cstdint>
#include <tuple>
#include <vector>

namespace kelo {

/// A page of events; only ever read.
struct RelayEventBatch {
    std::vector<RelayEvent> events;
    std::int64_t cursor = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("events", &RelayEventBatch::events),
                          json::requiredField("cursor", &RelayEventBatch::cursor)};
    }
};

}  // namespace kelo
