#include "kelo/platform/URLQuery.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <string_view>

namespace kelo::platform {
namespace {

std::string decoded(std::string_view encoded) {
    // A parsed URL's query is valid percent-encoding, so every piece of it is too.
    const auto text = boost::urls::make_pct_string_view(encoded);
    if (!text) return std::string(encoded);
    const boost::urls::decode_view view(*text, boost::urls::encoding_opts(false, false, false));
    return std::string(view.begin(), view.end());
}

}  // namespace

std::vector<QueryItem> queryItems(boost::urls::url_view url) {
    std::vector<QueryItem> items;
    if (!url.has_query()) return items;
    const std::string_view query = url.encoded_query();
    std::size_t start = 0;
    while (true) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        QueryItem item;
        item.name = decoded(piece.substr(0, equals));
        if (equals != std::string_view::npos) item.value = decoded(piece.substr(equals + 1));
        items.push_back(std::move(item));
        if (end == query.size()) break;
        start = end + 1;
    }
    return items;
}

}  // namespace kelo::platform
