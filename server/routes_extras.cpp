/*
 * Keeps the page's own preferences in the store as raw JSON text, and fetches chapters and
 * transcripts from podcast servers. Extras are checked and stored as text, then joined into one
 * object when read back. The two fetching routes take an HTTPS address from the query, bound the
 * size of the download, and answer 502 when the fetch fails.
 */
#include "library/extras_v1.h"
#include "server/requests.h"
#include "server/routes.h"
#include "shell/app.h"
#include "sources/fetcher.h"
#include "sources/transcript.h"

namespace {

struct ChapterDocument {
  struct Item {
    double startTime = 0;
    std::string title;
  };
  std::vector<Item> chapters;
};
void fields(Is<ChapterDocument::Item> auto& c, auto&& m) {
  m("startTime", c.startTime);
  m("title", c.title);
}
void fields(Is<ChapterDocument> auto& d, auto&& m) { m("chapters", d.chapters); }

constexpr size_t kExtraValueLimit = 750000;
constexpr size_t kExtrasTotalLimit = 2097152;
constexpr size_t kExtrasCount = 100;
constexpr size_t kChapterDocumentLimit = 1048576;
constexpr size_t kTranscriptLimit = 2097152;
constexpr auto kTranscriptDeadline = std::chrono::seconds(35);

}  // namespace

void localExtrasGetRoute(App& app, Request&, ResponseWriter& w) {
  State s = app.store->snapshot();
  // With nothing stored the reply is null, not an empty object.
  if (s.localExtras.empty()) return jsonTextResponse(w, "null");
  std::string text = "{";
  bool first = true;
  for (const auto& [k, v] : s.localExtras) {
    if (!first) text += ",";
    first = false;
    // Keys are plain strings and need quoting and escaping here, with invalid UTF-8 replaced
    // instead of throwing. The values are already JSON text and go in as they are.
    text += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ":";
    text += v;
  }
  text += "}";
  jsonTextResponse(w, std::move(text));
}

void localExtrasPostRoute(App& app, Request& r, ResponseWriter& w) {
  ExtraRequest req;
  if (auto d = decode(r, req); !d) return fail(w, 400, d.error().message);
  const std::string& k = req.key;
  const std::string& raw = req.value;
  // The body object is one level of the bound; the value has the rest.
  if (!jsonNestingWithin(raw, kMaxJsonDepth - 1)) return fail(w, 400, "pedido inválido");
  if (!validExtraKey(k) || raw.empty() || raw.size() > kExtraValueLimit) return fail(w, 400, "opção local inválida");
  auto changed = app.store->mutate([&](State& s) -> Result<> {
    // A value of null is how the page removes a key, so null itself is not stored.
    if (raw == "null")
      s.localExtras.erase(k);
    else
      s.localExtras[k] = raw;
    // The limits are tested on the state after the change, so replacing a value counts its new
    // size, not both. Only value bytes count towards the total: two values of 750000 fit in
    // 2097152, a third makes 2250000 and is refused.
    size_t total = 0;
    for (const auto& [key, v] : s.localExtras) total += v.size();
    if (total > kExtrasTotalLimit || s.localExtras.size() > kExtrasCount) return err("limite de preferências locais");
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().message);
  jsonResponse(w, okReply);
}

void chaptersRoute(App& app, Request& r, ResponseWriter& w) {
  std::string url = r.query("url");
  if (!isHTTPS(url) || url.size() > 4096) return fail(w, 400, "endereço inválido");
  Context ctx{r.stop(), std::nullopt};
  auto text = app.fetch->text(ctx, url, kChapterDocumentLimit);
  if (!text) return fail(w, 502, text.error().message);
  ChapterDocument doc;
  if (auto d = decodeJson(*text, doc); !d) return fail(w, 400, d.error().message);
  std::vector<EpisodeChapter> list;
  for (const auto& c : doc.chapters) list.push_back(EpisodeChapter{c.startTime, c.title});
  reply(w, normalizeChapters(list));
}

void transcriptRoute(App& app, Request& r, ResponseWriter& w) {
  std::string url = r.query("url");
  if (!isHTTPS(url) || url.size() > 4096) return fail(w, 400, "endereço inválido");
  Context ctx{r.stop(), std::nullopt};
  auto got = app.fetch->call(ctx.withTimeout(kTranscriptDeadline), ClientRequest{.address = url}, kTranscriptLimit);
  if (!got) return fail(w, 502, got.error().message);
  // The call can succeed with an error status or a body cut at the limit, so both are ruled out
  // before parsing.
  if (got->status < 200 || got->status > 299) return fail(w, 502, statusError(got->status));
  if (got->cut) return fail(w, 502, "transcrição demasiado grande (mais de 2 MiB)");
  reply(w, parseTranscript(got->body));
}
