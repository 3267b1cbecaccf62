// SlackSearchResult and SlackSearchPage: Slack search hits shaped for the employee and agents.
#pragma once

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelo {

/// One hit: a title of at most 200 characters, the hit's text (at most 2,000 characters)
/// followed by up to four context lines, and a link that points into Slack's own domains.
/// Identified by `id`, a new random UUID for every result, so two results with the same
/// content still differ.
struct SlackSearchResult {
    std::string id;
    std::string title;
    std::string text;
    std::optional<boost::urls::url> permalink;

    /// A result with a new `id`.
    SlackSearchResult(std::string resultTitle, std::string resultText, std::optional<boost::urls::url> link);
};

/// One page of results and the cursor of the next one, when Slack has more.
struct SlackSearchPage {
    std::vector<SlackSearchResult> results;
    std::optional<std::string> nextCursor;
};

}  // namespace kelo
