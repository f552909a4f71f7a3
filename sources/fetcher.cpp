/*
 * Puts the HTTPS check in front of the Client and builds the feed and directory reads on top of
 * it. response lets only answers of status 200 to 299 through, text gathers such an answer in
 * memory under a size limit and a deadline, and feed and search hand that text to their parsers.
 * call takes its own path to the Client, without the status check. Errors travel up as results, so
 * a parser runs only on a complete body.
 */
#include "sources/fetcher.h"

#include <chrono>
#include <cstdlib>

#include "sources/search.h"

namespace {

constexpr auto kTextDeadline = std::chrono::seconds(35);
constexpr std::string_view kDirectoryBase = "https://itunes.apple.com";

}  // namespace

std::string statusError(int status) {
  return "servidor do podcast respondeu HTTP " + std::to_string(status);
}

Fetcher::Fetcher(std::unique_ptr<Client> c) : client(std::move(c)) {}

Result<ResponseHead> Fetcher::response(const Context& ctx, std::string_view address, const Headers& extra,
                                       const ResponseSink& sink) const {
  if (!isHTTPS(address)) return err(std::string(kNotPublicHTTPS));
  ResponseSink checked{
      .head = [&](const ResponseHead& head) -> Result<> {
        // Failing in the head callback ends the transfer before a body piece can reach the
        // caller's sink.
        if (head.status < 200 || head.status > 299) return err(statusError(head.status));
        return sink.head ? sink.head(head) : Result<>{};
      },
      .body = sink.body,
  };
  return client->get(ctx, address, extra, checked);
}

Result<Reply> Fetcher::call(const Context& ctx, const ClientRequest& req, std::size_t limit) const {
  if (!isHTTPS(req.address)) return err(std::string(kNotPublicHTTPS));
  return client->exchange(ctx, req, limit);
}

Result<std::string> Fetcher::text(const Context& ctx, std::string_view address, std::size_t limit) const {
  std::string body;
  ResponseSink sink{
      .head = nullptr,
      .body = [&](std::string_view piece) -> Result<> {
        // body never grows past limit, so the subtraction cannot wrap: with limit 10 and 8 bytes
        // held, a piece of 2 fits and a piece of 3 fails.
        if (piece.size() > limit - body.size()) return err(std::string(kTooLarge));
        body.append(piece);
        return {};
      },
  };
  auto r = response(ctx.withTimeout(kTextDeadline), address, {}, sink);
  if (!r) return std::unexpected(r.error());
  return body;
}

Result<FeedResult> Fetcher::feed(const Context& ctx, std::string_view address) const {
  auto body = text(ctx, address, kFeedLimit);
  if (!body) return std::unexpected(body.error());
  return parseFeed(address, *body);
}

Result<std::vector<Podcast>> Fetcher::search(const Context& ctx, std::string_view words,
                                             std::string_view country) const {
  auto query = searchQuery(words, country);
  if (!query) return std::vector<Podcast>{};
  auto body = text(ctx, directoryBase() + std::string(kSearchPath) + "?" + *query, kSearchLimit);
  if (!body) return std::unexpected(body.error());
  return parseSearchResults(*body);
}

std::unique_ptr<Fetcher> newFetcher() { return std::make_unique<Fetcher>(std::make_unique<Client>()); }

std::string directoryBase() {
#ifdef DIZUDOR_TEST_HOOKS
  // Read at each call; an unset or empty variable falls through to the constant.
  if (const char* base = std::getenv("DIZUDOR_TEST_DIRECTORY_BASE"); base && *base) return base;
#endif
  return std::string(kDirectoryBase);
}
