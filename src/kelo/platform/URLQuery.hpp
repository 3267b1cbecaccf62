// Query items of a URL read from outside (a "kelo:" callback, a redirect location).
#pragma once

#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

struct QueryItem {
    std::string name;
    /// Absent when the item has no "=".
    std::optional<std::string> value;
};

/// The query split as a URL components parser splits it: at each "&", then at the first "=",
/// names and values percent-decoded with "+" kept as "+". Empty for a URL without a query.
///
/// Reads the query text itself rather than iterating url_view::params(): Boost.URL 1.81's
/// iterator runs off the end of an empty query that a fragment follows ("?#x").
[[nodiscard]] std::vector<QueryItem> queryItems(boost::urls::url_view url);

}  // namespace kelo::platform
