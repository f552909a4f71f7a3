// The only way out to the Internet for feeds, the directory, chapters, audio,
// artwork and the pairing service:
// HTTPS to public addresses only (isHTTPS before a request, the dial guard
// before every request and redirect, the redirect rule at every redirect). One Fetcher is
// built at start and shared by every request handler and download job.
// A failure while sending reads `Get "<address>": <cause>`, the cause being the
// guard's (kPrivateAddress, kNoAddress, kUnsafeRedirect), the context's
// (kCanceled, kDeadline) or the transport's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/error.h"
#include "library/store.h"
#include "sources/context.h"
#include "sources/feed.h"
#include "sources/fetch_client.h"
#include "sources/guard.h"

inline constexpr std::string_view kNotPublicHTTPS = "apenas endereços HTTPS públicos são aceites";
inline constexpr std::string_view kTooLarge = "resposta demasiado grande";
inline constexpr std::size_t kFeedLimit = 16777216;  // bytes of a feed body

// "servidor do podcast respondeu HTTP <status>"
std::string statusError(int status);

class Fetcher {
 public:
  explicit Fetcher(std::unique_ptr<Client> client);

  // GET address with each extra header value appended under its canonical name.
  // A final status of 200 to 299 goes to sink as it arrives (head, then body) and
  // is returned once the body has ended; any other status fails with statusError
  // and sink sees nothing. No deadline beyond ctx.
  Result<ResponseHead> response(const Context& ctx, std::string_view address, const Headers& extra,
                                const ResponseSink& sink) const;

  // The whole body, at most limit bytes (after transfer decompression), all of it
  // within 35 s of the call; one byte more fails with kTooLarge.
  Result<std::string> text(const Context& ctx, std::string_view address, std::size_t limit) const;

  // Any request to a public HTTPS service (the pairing service): whatever the
  // status, the answer with at most limit body bytes. No deadline beyond ctx.
  Result<Reply> call(const Context& ctx, const ClientRequest& req, std::size_t limit) const;

  // The feed at address, fetched with text under kFeedLimit and parsed.
  Result<FeedResult> feed(const Context& ctx, std::string_view address) const;

  // The directory's podcasts for a search text; an empty list, without asking,
  // for a text that is blank or too long.
  Result<std::vector<Podcast>> search(const Context& ctx, std::string_view text, std::string_view country) const;

 private:
  std::unique_ptr<Client> client;
};

std::unique_ptr<Fetcher> newFetcher();

// Scheme and host of the podcast directory ("https://itunes.apple.com").
std::string directoryBase();
