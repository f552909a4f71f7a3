// Subscriptions in and out as OPML 2.0.
//
// The route /api/opml:
//   GET:  header Content-Type kOpmlContentType and Content-Disposition
//         kOpmlContentDisposition, status 200, body writeOPML(store.sortedSubscriptions());
//         a failed write (the window went away) is not reported.
//   POST: decode an OpmlImport under the route's limit; a refused body is 400
//         "pedido inválido". readOPML(body.xml): its error is 400 with its text
//         ("OPML inválido"). Then one store change running
//         addSubscriptions(state, podcasts); a store error is 400 with its text.
//         Otherwise reply OpmlAdded{count}, e.g. {"added":3}.
//   Any other method: 405 "método inválido".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "library/json_fields.h"
#include "library/store.h"

inline constexpr std::string_view kOpmlContentType = "text/xml; charset=utf-8";
inline constexpr std::string_view kOpmlContentDisposition = "attachment; filename=\"dizudor-izedirav.opml\"";

struct OpmlImport {
  std::string xml;
};
void fields(Is<OpmlImport> auto& r, auto&& m) { m("xml", r.xml); }

struct OpmlAdded {
  int64_t added = 0;
};
void fields(Is<OpmlAdded> auto& r, auto&& m) { m("added", r.added); }

// The export document, in the order given: the XML declaration line, then the
// opml document indented by two spaces, one outline (text, title, type "rss",
// xmlUrl) per podcast, no line break at the end.
std::string writeOPML(const std::vector<Podcast>& podcasts);

// The podcasts (title and feed only) of the outlines under body, depth-first in
// document order, each feed once; outlines without an HTTPS feed or failing
// validatePodcast are skipped. Outlines more than 24 levels below body's are not
// read, and no nested list is entered once more than 5000 podcasts were found.
// Malformed XML, a root other than opml, entity or attribute-list declarations,
// an external document type, or elements nested deeper than 10000 give "OPML inválido". The text is read
// as UTF-8 whatever its declaration says.
Result<std::vector<Podcast>> readOPML(std::string_view text);

// The import's change function: adds each podcast whose feed is not yet
// subscribed (subscribed ones keep their stored record). Gives the count added.
int64_t addSubscriptions(State& state, const std::vector<Podcast>& podcasts);
