/*
 * Tests the fetcher end to end over real sockets and TLS, against the fake world that runs as a
 * child process. A test names its hosts through an environment variable, posts routes to the
 * world, fetches, and then compares the result or the exact error text with what the world
 * recorded. The counts of requests and connections matter as much as the answers, since they show
 * that a refused address was never contacted or that a connection was reused. World and fetcher
 * are shared by the tests, so the fixture resets the world's record and the host table before a
 * test runs, while connections the fetcher keeps idle can outlive a test.
 */
#include "sources/fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fetch_world.h"
#include "sources/guard.h"
#include "sources/search.h"

using nlohmann::json;
using testing::EndsWith;
using testing::HasSubstr;

namespace {

// One world and one Fetcher for every test here: the world is slow to start and
// a shared Fetcher is what the program has too.
FetchWorld& world() {
  // Built on first use. The first call comes from inside the initializer of the shared fetcher, so
  // this object is complete before that one and is destroyed after it at exit.
  static FetchWorld w;
  return w;
}

// The CA variable has to be set before newFetcher() runs: a fetcher built without it rejects the
// world's certificate, as the FetchSeams test shows. Setting it also starts the world, because the
// CA comes from there.
Fetcher& fetcher() {
  static std::unique_ptr<Fetcher> f = [] {
    setenv("DIZUDOR_TEST_CA", world().ca.c_str(), 1);
    return newFetcher();
  }();
  return *f;
}

// The addresses are a comma-separated list in the order they are to be tried; an empty string
// means a name that is known but has no address.
struct Host {
  std::string name, addresses;
  int port = 0;  // the world's HTTPS port unless given
};

// Sets DIZUDOR_TEST_HOSTS: each name answered with its addresses, whose
// connections go to the port.
void hosts(const std::vector<Host>& table) {
  std::string value;
  for (auto& h : table) value += h.name + "=" + h.addresses + "@" + std::to_string(h.port ? h.port : world().port) + ";";
  setenv("DIZUDOR_TEST_HOSTS", value.c_str(), 1);
}

std::string url(const std::string& host, const std::string& path) { return "https://" + host + path; }

// Fields in extra are added to the default ones and win over them, so a "body" given there
// replaces the "ok host/path" text that many tests compare with.
json route(const std::string& host, const std::string& path, json extra = json::object()) {
  json r = {{"host", host}, {"path", path}, {"body", "ok " + host + path}};
  r.update(extra);
  return r;
}

// A context to which the caller adds neither a stop token nor a timeout, so the limits that end
// such a fetch are the fetcher's own.
Context background() { return Context{}; }

// Keeps what a streamed fetch delivers. The callbacks hold a pointer to this object, so it must
// stay in place and outlive the fetch that uses its sink. An empty heads list afterwards proves
// that the caller was never told of a response.
struct Collected {
  std::vector<ResponseHead> heads;
  std::string body;
  ResponseSink sink() {
    return {.head = [this](const ResponseHead& h) -> Result<> { heads.push_back(h); return {}; },
            .body = [this](std::string_view p) -> Result<> { body.append(p); return {}; }};
  }
};

class FetchBase : public testing::Test {
 protected:
  // fetcher() comes first because it starts the world and sets the CA. The reset lets a test count
  // requests and connections from zero; the host table is set last and replaces what an earlier
  // test left behind.
  void SetUp() override {
    fetcher();
    world().reset();
    hosts({{"feeds.fake.test", "203.0.113.10"}, {"cdn.fake.test", "203.0.113.12"}});
  }
};

}  // namespace

// Adds nothing to the base; the separate fixture names group the tests in output and filters.
class FetcherGuard : public FetchBase {};

// Covers loopback, private, link-local and shared IPv4 ranges, their IPv6 counterparts, and an
// IPv4 address mapped into IPv6. The last two entries mix a public and a private address in both
// orders: one private address is enough to refuse the name, wherever it stands in the list.
TEST_F(FetcherGuard, RefusesAnyNameWithAPrivateAddressBeforeConnecting) {
  const char* refused[] = {"127.0.0.1",   "10.1.2.3", "172.31.0.1", "192.168.1.1",  "169.254.1.1",
                           "100.64.0.1",  "100.127.255.255", "::1",  "fe80::1",     "fd00::1",
                           "::ffff:10.0.0.1", "203.0.113.11,10.0.0.7", "10.0.0.7,203.0.113.11"};
  std::vector<Host> table;
  json routes = json::array();
  for (size_t i = 0; i < std::size(refused); ++i) {
    table.push_back({"p" + std::to_string(i) + ".fake.test", refused[i]});
    // The routes exist although no request should arrive, so a fetch that slipped through would
    // succeed and be noticed rather than fail for another reason.
    routes.push_back(route(table.back().name, "/feed"));
  }
  hosts(table);
  world().routes(routes);
  for (auto& [name, addresses, _] : table) {
    auto r = fetcher().text(background(), url(name, "/feed"), kFeedLimit);
    ASSERT_FALSE(r) << addresses;
    EXPECT_EQ(r.error().message, "Get \"" + url(name, "/feed") + "\": " + std::string(kPrivateAddress)) << addresses;
  }
  // Index 11 is the list with the public address first, the case where a check of the first
  // address alone would let the fetch through. The streaming call must refuse it too, without
  // calling the head callback.
  Collected c;
  auto r = fetcher().response(background(), url("p11.fake.test", "/feed"), {}, c.sink());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, EndsWith(kPrivateAddress));
  EXPECT_TRUE(c.heads.empty());
  // Addresses written directly in the URL need no lookup, so they must meet the same check by
  // another way than the host table.
  for (auto literal : {"https://10.0.0.1/feed", "https://[::1]/feed", "https://[::ffff:192.168.1.1]/feed"}) {
    auto l = fetcher().text(background(), literal, kFeedLimit);
    ASSERT_FALSE(l) << literal;
    EXPECT_THAT(l.error().message, EndsWith(kPrivateAddress)) << literal;
  }
  // Zero TCP connections, not just zero requests: the refusal has to come before connecting.
  EXPECT_EQ(world().connections()["tcp"], 0);
  EXPECT_TRUE(world().requests().empty());
}

TEST_F(FetcherGuard, AllowsEdgesOfTheSharedSpaceAndIPv6) {
  std::vector<Host> table = {
      {"low.fake.test", "100.63.255.255"}, {"high.fake.test", "100.128.0.0"}, {"six.fake.test", "2001:db8::1"}};
  hosts(table);
  // Posts one route per call, and the loop below needs all three, so a later call has to add to
  // the routes and not replace them.
  for (auto& h : table) world().routes(json::array({route(h.name, "/feed")}));
  for (auto& [name, _, port] : table) {
    auto r = fetcher().text(background(), url(name, "/feed"), kFeedLimit);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "ok " + name + "/feed");
  }
}

// The three names cover a fallback to a second address, a list whose sole address refuses the
// connection, and an empty list. The last two must differ in their error: a refused connection in
// one, kNoAddress in the other.
TEST_F(FetcherGuard, TriesAddressesInOrderAndReportsTheLastFailure) {
  // 203.0.113.20 leads to a closed port (its first entry wins); 203.0.113.21 reaches the world.
  hosts({{"dead.fake.test", "203.0.113.20", closedPort()},
         {"second.fake.test", "203.0.113.20,203.0.113.21"},
         {"none.fake.test", ""}});
  world().routes(json::array({route("second.fake.test", "/feed")}));

  auto second = fetcher().text(background(), url("second.fake.test", "/feed"), kFeedLimit);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "ok second.fake.test/feed");

  auto deadEnd = fetcher().text(background(), url("dead.fake.test", "/feed"), kFeedLimit);
  ASSERT_FALSE(deadEnd);
  EXPECT_EQ(deadEnd.error().message, "Get \"https://dead.fake.test/feed\": ligação recusada");

  auto none = fetcher().text(background(), url("none.fake.test", "/feed"), kFeedLimit);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message, EndsWith(kNoAddress));
}

// The first fetch may leave an open connection to this host. The second must still look the name
// up again and refuse it because of the new private address, so the world sees one request in
// total.
TEST_F(FetcherGuard, ChecksANameAgainAtTheNextRequest) {
  world().routes(json::array({route("feeds.fake.test", "/feed")}));
  ASSERT_TRUE(fetcher().text(background(), url("feeds.fake.test", "/feed"), kFeedLimit));
  hosts({{"feeds.fake.test", "203.0.113.10,10.0.0.7"}});
  auto r = fetcher().text(background(), url("feeds.fake.test", "/feed"), kFeedLimit);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, EndsWith(kPrivateAddress));
  EXPECT_EQ(world().requests().size(), 1u);
}

// The addresses fail for different reasons: plain HTTP, a port other than the default, user
// information, a fragment, and a missing scheme and host. The message is the bare constant,
// without the Get prefix that failures of a started fetch carry.
TEST_F(FetcherGuard, RefusesWhatIsNotPublicHTTPSWithoutARequest) {
  world().routes(json::array({route("feeds.fake.test", "/feed")}));
  for (auto address : {"http://feeds.fake.test/feed", "https://feeds.fake.test:8443/feed",
                       "https://user@feeds.fake.test/feed", "https://feeds.fake.test/feed#x", "/feed"}) {
    Collected c;
    auto r = fetcher().response(background(), address, {}, c.sink());
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, kNotPublicHTTPS) << address;
  }
  EXPECT_EQ(world().connections()["tcp"], 0);
}

class FetcherRedirect : public FetchBase {};

// hops redirects alternating between two hosts, then the final answer.
void chain(int hops) {
  json routes = json::array();
  // Odd steps live on feeds.fake.test and even ones on cdn.fake.test, so each redirect changes
  // host until the last, which leads to /final on the cdn host. The status comes from i % 5: step
  // 1 answers 302, step 5 answers 301, and a chain of eight uses all five codes.
  for (int i = 1; i <= hops; ++i) {
    std::string host = i % 2 ? "feeds.fake.test" : "cdn.fake.test";
    std::string next = i == hops ? url("cdn.fake.test", "/final") : url(i % 2 ? "cdn.fake.test" : "feeds.fake.test", "/r/" + std::to_string(i + 1));
    const int statuses[] = {301, 302, 303, 307, 308};
    routes.push_back({{"host", host}, {"path", "/r/" + std::to_string(i)}, {"redirect", next}, {"status", statuses[i % 5]}});
  }
  routes.push_back(route("cdn.fake.test", "/final"));
  world().routes(routes);
}

// Eight redirects and the final answer make nine requests. With nine redirects the world also sees
// nine, /r/1 to /r/9, because the ninth redirect is refused before /final is asked for. The error
// names the target that was refused, not the address first requested.
TEST_F(FetcherRedirect, FollowsEightAndRefusesTheNinth) {
  chain(8);
  auto eight = fetcher().text(background(), url("feeds.fake.test", "/r/1"), kFeedLimit);
  ASSERT_TRUE(eight) << eight.error().message;
  EXPECT_EQ(*eight, "ok cdn.fake.test/final");
  EXPECT_EQ(world().requests().size(), 9u);

  world().reset();
  chain(9);
  auto nine = fetcher().text(background(), url("feeds.fake.test", "/r/1"), kFeedLimit);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().message, "Get \"" + url("cdn.fake.test", "/final") + "\": " + std::string(kUnsafeRedirect));
  EXPECT_EQ(world().requests().size(), 9u);
}

// A redirect target passes the same checks as a first address: plain HTTP and a private host are
// refused. The relative target "../feed" is resolved against /a/b and becomes /feed on the same
// host, which is allowed.
TEST_F(FetcherRedirect, RefusesPlainHTTPAndPrivateTargets) {
  hosts({{"feeds.fake.test", "203.0.113.10"}, {"lan.fake.test", "192.168.1.1"}});
  world().routes(json::array({
      {{"host", "feeds.fake.test"}, {"path", "/plain"}, {"redirect", "http://feeds.fake.test/feed"}},
      {{"host", "feeds.fake.test"}, {"path", "/lan"}, {"redirect", "https://lan.fake.test/feed"}, {"status", 307}},
      {{"host", "feeds.fake.test"}, {"path", "/a/b"}, {"redirect", "../feed"}, {"status", 308}},
      route("feeds.fake.test", "/feed"), route("lan.fake.test", "/feed"),
  }));
  auto plain = fetcher().text(background(), url("feeds.fake.test", "/plain"), kFeedLimit);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message, EndsWith(kUnsafeRedirect));

  auto lan = fetcher().text(background(), url("feeds.fake.test", "/lan"), kFeedLimit);
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().message, "Get \"https://lan.fake.test/feed\": " + std::string(kPrivateAddress));

  auto resolved = fetcher().text(background(), url("feeds.fake.test", "/a/b"), kFeedLimit);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(*resolved, "ok feeds.fake.test/feed");

  // The record must hold no trace of lan.fake.test, neither as a request nor as a name in a TLS
  // handshake.
  for (auto& r : world().requests()) EXPECT_EQ(r["host"], "feeds.fake.test") << r.dump();
  auto connections = world().connections();
  for (auto& name : connections["tls"]) EXPECT_EQ(name, "feeds.fake.test");
}

class FetcherResponse : public FetchBase {};

// The sink stays untouched on an error status, so a caller never mistakes an error page for
// content. /missing has no route and gets the world's own 404; a 302 without a Location cannot be
// followed and counts as a plain failure.
TEST_F(FetcherResponse, FailsOutsideTwoHundredsWithTheStatus) {
  world().routes(json::array({route("feeds.fake.test", "/gone", {{"status", 404}}),
                              route("feeds.fake.test", "/moved", {{"status", 302}}),  // a redirect without Location
                              route("feeds.fake.test", "/error", {{"status", 503}})}));
  for (auto [path, status] : {std::pair{"/gone", 404}, {"/missing", 404}, {"/moved", 302}, {"/error", 503}}) {
    Collected c;
    auto r = fetcher().response(background(), url("feeds.fake.test", path), {}, c.sink());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "servidor do podcast respondeu HTTP " + std::to_string(status));
    EXPECT_TRUE(c.heads.empty());
    EXPECT_TRUE(c.body.empty());
  }
}

// Header names go out whatever their case, two values of one name arrive joined as "one, two", and
// the caller's User-Agent loses to the fetcher's own. Response headers are looked up here under
// their capitalized names, while the world records request names in lower case.
TEST_F(FetcherResponse, StreamsARangeWithTheCallersHeaders) {
  world().routes(json::array({route("cdn.fake.test", "/ep.mp3",
                                    {{"size", 100000}, {"ranges", true}, {"contentType", "audio/mpeg"}})}));
  Collected c;
  Headers extra = {{"range", {"bytes=1000-1999"}}, {"x-trace", {"one", "two"}}, {"User-Agent", {"other"}}};
  auto r = fetcher().response(background(), url("cdn.fake.test", "/ep.mp3"), extra, c.sink());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 206);
  ASSERT_EQ(c.heads.size(), 1u);
  EXPECT_EQ(c.heads[0].headers["Content-Range"], std::vector<std::string>{"bytes 1000-1999/100000"});
  EXPECT_EQ(c.heads[0].headers["Content-Type"], std::vector<std::string>{"audio/mpeg"});
  // The world fills a sized body by repeating these 36 characters. Byte 1000 is therefore
  // fill[1000 % 36] = fill[28], the character '2', and a range that starts one byte off would not
  // match.
  std::string fill = "abcdefghijklmnopqrstuvwxyz0123456789", expected;
  for (int i = 1000; i < 2000; ++i) expected += fill[i % fill.size()];
  EXPECT_EQ(c.body, expected);

  auto sent = world().requests()[0]["headers"];
  EXPECT_EQ(sent["user-agent"], "ZivarezEvizurar-Oruzuzo/1.0.2");
  EXPECT_EQ(sent["range"], "bytes=1000-1999");
  EXPECT_EQ(sent["x-trace"], "one, two");
  EXPECT_FALSE(sent.contains("accept-encoding"));  // a range of compressed bytes is not the range asked for
}

// After decompression the sink gets 5000 bytes, while Content-Length would give the size of the
// compressed body and Content-Encoding would claim a compression that is gone. Both headers have
// to be absent from the head.
TEST_F(FetcherResponse, UndoesGzipAndDropsTheHeadersThatDescribeIt) {
  world().routes(json::array({route("feeds.fake.test", "/feed", {{"body", std::string(5000, 'x')}, {"gzip", true}})}));
  Collected c;
  auto r = fetcher().response(background(), url("feeds.fake.test", "/feed"), {}, c.sink());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(c.body, std::string(5000, 'x'));
  EXPECT_FALSE(c.heads[0].headers.contains("Content-Encoding"));
  EXPECT_FALSE(c.heads[0].headers.contains("Content-Length"));
  EXPECT_THAT(world().requests()[0]["headers"]["accept-encoding"].get<std::string>(), HasSubstr("gzip"));
}

// Two ways for a body to end early. In the first the server promises 50000 bytes and cuts off
// after 20000, which must be an error even though the head was fine. In the second the sink
// returns an error, which must end the transfer and reach the caller word for word, without a Get
// prefix.
TEST_F(FetcherResponse, ATruncatedBodyOrAStoppingSinkFails) {
  world().routes(json::array({route("cdn.fake.test", "/cut.mp3", {{"size", 50000}, {"truncateAfter", 20000}}),
                              route("cdn.fake.test", "/ep.mp3", {{"size", 300000}})}));
  Collected cut;
  auto r = fetcher().response(background(), url("cdn.fake.test", "/cut.mp3"), {}, cut.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"https://cdn.fake.test/cut.mp3\": resposta incompleta");
  EXPECT_LE(cut.body.size(), 20000u);

  size_t seen = 0;
  ResponseSink stopping{.head = nullptr, .body = [&](std::string_view p) -> Result<> {
                          seen += p.size();
                          if (seen > 1000) return err("download excede 2 GB");
                          return {};
                        }};
  auto stopped = fetcher().response(background(), url("cdn.fake.test", "/ep.mp3"), {}, stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "download excede 2 GB");
  // Fewer bytes than the whole body shows that the transfer stopped and did not merely report the
  // error at the end.
  EXPECT_LT(seen, 300000u);
}

TEST_F(FetcherResponse, ReusesKeptAliveConnectionsAcrossThreads) {
  // Names of their own, so that no connection kept from another test counts.
  hosts({{"pool-a.fake.test", "203.0.113.50"}, {"pool-b.fake.test", "203.0.113.51"}});
  world().routes(json::array({route("pool-a.fake.test", "/a"), route("pool-b.fake.test", "/b")}));
  // Each round uses a new thread that ends before the next begins. Six requests over two
  // connections, one per host, show that idle connections belong to the fetcher and not to a
  // thread.
  for (int round = 0; round < 3; ++round) {
    std::thread t([] {
      EXPECT_TRUE(fetcher().text(background(), url("pool-a.fake.test", "/a"), kFeedLimit));
      EXPECT_TRUE(fetcher().text(background(), url("pool-b.fake.test", "/b"), kFeedLimit));
    });
    t.join();
  }
  EXPECT_EQ(world().requests().size(), 6u);
  EXPECT_EQ(world().connections()["tcp"], 2);

  // Side by side: each fetch has its own connection, and all of them work.
  std::vector<std::jthread> side;
  // Six threads with four fetches each add 24 requests to the 3 already made for pool-a, hence 27.
  // The two earlier connections plus at most one new one per thread give the limit of 8.
  for (int i = 0; i < 6; ++i)
    side.emplace_back([] {
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(fetcher().text(background(), url("pool-a.fake.test", "/a"), kFeedLimit));
    });
  // Destroying a jthread joins it, so the counts below are read after the last fetch has ended.
  side.clear();
  EXPECT_EQ(world().requests("pool-a.fake.test").size(), 27u);
  EXPECT_LE(world().connections()["tcp"], 8);
}

// Fills the pool one past its limit with 33 hosts, each needing a connection of its own, and then
// finds out which one was dropped. Fetching idle32 again must not open a connection; fetching
// idle0 must, which raises the count from 33 to 34.
TEST_F(FetcherResponse, KeepsAtMost32IdleConnections) {
  std::vector<Host> table;
  json routes = json::array();
  for (int i = 0; i < 33; ++i) {
    table.push_back({"idle" + std::to_string(i) + ".fake.test", "203.0.113." + std::to_string(100 + i)});
    routes.push_back(route(table.back().name, "/feed"));
  }
  hosts(table);
  world().routes(routes);
  for (auto& h : table) ASSERT_TRUE(fetcher().text(background(), url(h.name, "/feed"), kFeedLimit));
  ASSERT_EQ(world().connections()["tcp"], 33);
  // The newest host is asked first because a fetch to idle0 opens another connection and could
  // itself push one out of the pool.
  ASSERT_TRUE(fetcher().text(background(), url("idle32.fake.test", "/feed"), kFeedLimit));
  EXPECT_EQ(world().connections()["tcp"], 33);  // the newest is still kept
  ASSERT_TRUE(fetcher().text(background(), url("idle0.fake.test", "/feed"), kFeedLimit));
  EXPECT_EQ(world().connections()["tcp"], 34);  // the oldest had to go
}

class FetcherText : public FetchBase {};

// A body of exactly kFeedLimit bytes passes and one byte more fails. The zipped case decompresses
// to 1048577 bytes against a limit of 1048576, so the limit has to count decompressed bytes and
// not those that crossed the wire.
TEST_F(FetcherText, TakesExactlyTheLimitAndNotOneByteMore) {
  world().routes(json::array({
      route("feeds.fake.test", "/exact", {{"size", kFeedLimit}}),
      route("feeds.fake.test", "/over", {{"size", kFeedLimit + 1}}),
      // small on the wire, one byte too many once decompressed
      route("feeds.fake.test", "/zipped", {{"size", 1048577}, {"fill", "z"}, {"gzip", true}}),
  }));
  auto exact = fetcher().text(background(), url("feeds.fake.test", "/exact"), kFeedLimit);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kFeedLimit);
  EXPECT_EQ(exact->substr(0, 4), "abcd");

  auto over = fetcher().text(background(), url("feeds.fake.test", "/over"), kFeedLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kTooLarge);

  auto zipped = fetcher().text(background(), url("feeds.fake.test", "/zipped"), 1048576);
  ASSERT_FALSE(zipped);
  EXPECT_EQ(zipped.error().message, kTooLarge);
}

class FetcherTime : public FetchBase {};

// The stage limits against a world that is slow on purpose; the cases wait side
// by side so the test lasts as long as its slowest case.
TEST_F(FetcherTime, HeaderLimitTextDeadlineAndTLSHandshake) {
  // mute.fake.test leads to the port that accepts TCP and then says nothing, so its fetch gets
  // past connecting and hangs in the TLS handshake.
  hosts({{"feeds.fake.test", "203.0.113.10"}, {"mute.fake.test", "203.0.113.30", world().stall}});
  // The delays sit on both sides of a limit: headers after 24 seconds are accepted and after 26
  // refused. A body that pauses for 36 seconds exceeds the overall deadline of text(), while
  // response() waits it out and delivers all 20000 bytes.
  world().routes(json::array({
      route("feeds.fake.test", "/late26", {{"headerDelayMs", 26000}}),
      route("feeds.fake.test", "/late24", {{"headerDelayMs", 24000}}),
      route("feeds.fake.test", "/stall36", {{"size", 20000}, {"bodyDelayAfter", 100}, {"bodyDelayMs", 36000}}),
  }));
  // Each thread writes its own result, so no lock is needed. These are declared before the threads
  // and so outlive them, and nothing is read until cases.clear() has joined them all.
  Result<std::string> late26, late24, stalledText, mute;
  Result<ResponseHead> stalledResponse;
  std::string streamed;
  std::vector<std::jthread> cases;
  cases.emplace_back([&] { late26 = fetcher().text(background(), url("feeds.fake.test", "/late26"), kFeedLimit); });
  cases.emplace_back([&] { late24 = fetcher().text(background(), url("feeds.fake.test", "/late24"), kFeedLimit); });
  cases.emplace_back([&] { stalledText = fetcher().text(background(), url("feeds.fake.test", "/stall36"), kFeedLimit); });
  cases.emplace_back([&] {
    ResponseSink s{.head = nullptr, .body = [&](std::string_view p) -> Result<> { streamed.append(p); return {}; }};
    stalledResponse = fetcher().response(background(), url("feeds.fake.test", "/stall36"), {}, s);
  });
  cases.emplace_back([&] { mute = fetcher().text(background(), url("mute.fake.test", "/feed"), kFeedLimit); });
  cases.clear();

  ASSERT_FALSE(late26);
  EXPECT_EQ(late26.error().message, "Get \"https://feeds.fake.test/late26\": tempo esgotado à espera da resposta do servidor");
  ASSERT_TRUE(late24) << late24.error().message;
  EXPECT_EQ(*late24, "ok feeds.fake.test/late24");
  ASSERT_FALSE(stalledText);
  EXPECT_EQ(stalledText.error().message, "Get \"https://feeds.fake.test/stall36\": " + std::string(kDeadline));
  ASSERT_TRUE(stalledResponse) << stalledResponse.error().message;
  EXPECT_EQ(streamed.size(), 20000u);
  ASSERT_FALSE(mute);
  EXPECT_EQ(mute.error().message, "Get \"https://mute.fake.test/feed\": tempo esgotado ao estabelecer a ligação segura");
  // One connection to the silent port shows that the failed handshake was not tried again.
  EXPECT_EQ(world().connections()["stall"], 1);
}

// Cancels at two stages, while waiting for the headers (/slow) and while waiting for the body
// (/drip). The delays of 60 seconds are far longer than the test should take, so a fetch that
// ignores the stop token shows up as a wrong result or a long wait.
TEST_F(FetcherTime, CancellationEndsAWaitingFetch) {
  world().routes(json::array({route("feeds.fake.test", "/slow", {{"headerDelayMs", 60000}}),
                              route("feeds.fake.test", "/drip", {{"size", 20000}, {"bodyDelayMs", 60000}})}));
  for (auto path : {"/slow", "/drip"}) {
    std::stop_source stop;
    Context ctx{.stop = stop.get_token()};
    // Waits until the world has recorded the request before stopping, so that the stop hits a
    // fetch in progress and not one that has yet to start.
    std::jthread canceller([&] {
      while (world().requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    Collected c;
    auto r = fetcher().response(ctx, url("feeds.fake.test", path), {}, c.sink());
    canceller.join();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "Get \"" + url("feeds.fake.test", path) + "\": " + std::string(kCanceled)) << path;
    // The record has to be empty again, or the next round's canceller would see the old request
    // and stop too early. The routes are posted anew after the reset.
    world().reset();
    world().routes(json::array({route("feeds.fake.test", "/slow", {{"headerDelayMs", 60000}}),
                                route("feeds.fake.test", "/drip", {{"size", 20000}, {"bodyDelayMs", 60000}})}));
  }

  // A token that was stopped beforehand must fail the fetch before any request goes out; the reset
  // at the end of the loop is what makes the empty record meaningful.
  std::stop_source already;
  already.request_stop();
  auto r = fetcher().text(Context{.stop = already.get_token()}, url("feeds.fake.test", "/slow"), kFeedLimit);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, EndsWith(kCanceled));
  EXPECT_TRUE(world().requests().empty());
}

class FetcherFailures : public FetchBase {};

// A loopback port whose first connection is read from once, then reset.
class ResettingPort {
 public:
  // Binds to port 0 so that the kernel picks a free port, then serves one connection from a
  // thread. The thread is started even if the setup failed, so the destructor can always join it.
  ResettingPort() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening port";
    port = ntohs(a.sin_port);
    // The descriptor is copied into the thread, which therefore touches no member of the object.
    serving = std::thread([fd = listener] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char hello[4096];
      (void)!read(c, hello, sizeof hello);
      // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
      // end, which the client sees as an interrupted connection. The read before it lets the
      // client get its first handshake bytes out.
      linger abort{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(c);
    });
  }
  // The order matters: shutdown wakes a thread still waiting in accept, join waits for it, and the
  // descriptor is closed last so that its number cannot be reused while the thread still holds it.
  ~ResettingPort() {
    shutdown(listener, SHUT_RDWR);  // ends a wait in accept
    serving.join();
    close(listener);
  }
  int port = 0;

 private:
  int listener = -1;
  std::thread serving;
};

// Checks the exact text for four common causes. nowhere.fake.test is missing from the table, so it
// counts as not found, unlike a listed name without addresses. For /slow the caller's own 300 ms
// run out long before the 5 second delay, and the message is the short "tempo esgotado", not the
// one for the header limit.
TEST_F(FetcherFailures, CommonCausesReadInPortuguese) {
  ResettingPort resetting;
  hosts({{"feeds.fake.test", "203.0.113.10"},
         {"closed.fake.test", "203.0.113.20", closedPort()},
         {"reset.fake.test", "203.0.113.21", resetting.port}});
  world().routes(json::array({route("feeds.fake.test", "/slow", {{"headerDelayMs", 5000}})}));
  struct Case {
    std::string address;
    Context ctx;
    std::string cause;
  };
  const Case cases[] = {
      {url("nowhere.fake.test", "/feed"), background(), "nome do servidor não encontrado"},
      {url("closed.fake.test", "/feed"), background(), "ligação recusada"},
      {url("feeds.fake.test", "/slow"), background().withTimeout(std::chrono::milliseconds(300)), "tempo esgotado"},
      {url("reset.fake.test", "/feed"), background(), "ligação interrompida"},
  };
  for (const auto& c : cases) {
    auto r = fetcher().text(c.ctx, c.address, kFeedLimit);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message, "Get \"" + c.address + "\": " + c.cause);
  }
}

class FetchSeams : public FetchBase {};

TEST_F(FetchSeams, TheCertificateIsStillCheckedAndTheDirectoryMoves) {
  world().routes(json::array({route("feeds.fake.test", "/feed")}));
  // Copied into a string, because the pointer from getenv may not survive the unsetenv below. The
  // value is there because SetUp has already called fetcher().
  std::string ca = getenv("DIZUDOR_TEST_CA");
  unsetenv("DIZUDOR_TEST_CA");
  // Built while the variable is unset. The variable is restored before the fetch, which still
  // fails, so the set of accepted CAs is fixed when a fetcher is built.
  auto untrusting = newFetcher();
  setenv("DIZUDOR_TEST_CA", ca.c_str(), 1);
  auto r = untrusting->text(background(), url("feeds.fake.test", "/feed"), kFeedLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"https://feeds.fake.test/feed\": certificado inválido");
  EXPECT_TRUE(world().requests().empty());

  // The name checked is the one asked for, wherever the connection goes.
  hosts({{"elsewhere.example", "203.0.113.10"}});
  auto wrongName = fetcher().text(background(), "https://elsewhere.example/feed", kFeedLimit);
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(wrongName.error().message, "Get \"https://elsewhere.example/feed\": certificado inválido");
  EXPECT_TRUE(world().requests().empty());

  // directoryBase() follows the variable from one call to the next. It is unset again at the end
  // so that no later test in this process inherits it.
  unsetenv("DIZUDOR_TEST_DIRECTORY_BASE");
  EXPECT_EQ(directoryBase(), "https://itunes.apple.com");
  setenv("DIZUDOR_TEST_DIRECTORY_BASE", "https://directory.fake.test", 1);
  EXPECT_EQ(directoryBase(), "https://directory.fake.test");
  unsetenv("DIZUDOR_TEST_DIRECTORY_BASE");
}

class FetcherSources : public FetchBase {};

// Runs feed() and search() through the same fake hosts as the plain fetches, so they depend on the
// host table and on the CA as well. A feed one byte over kFeedLimit fails with the same error as
// text(). The enclosure's host is not in the table, as reading a feed does not fetch its episodes.
TEST_F(FetcherSources, FeedAndSearchGoThroughTheGuardedFetch) {
  hosts({{"feeds.fake.test", "203.0.113.10"}, {"directory.fake.test", "203.0.113.40"}});
  setenv("DIZUDOR_TEST_DIRECTORY_BASE", "https://directory.fake.test", 1);
  std::string rss =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Rádio</title>"
      "<item><title>Um</title><enclosure url=\"https://cdn.fake.test/1.mp3\" type=\"audio/mpeg\"/></item>"
      "</channel></rss>";
  world().routes(json::array({route("feeds.fake.test", "/feed", {{"body", rss}}),
                              route("feeds.fake.test", "/big", {{"size", kFeedLimit + 1}})}));
  world().directory({{"results", json::array({{{"feedUrl", "https://feeds.fake.test/feed"},
                                               {"collectionName", "Rádio"},
                                               {"artistName", "Ana"}}})}});

  auto feed = fetcher().feed(background(), url("feeds.fake.test", "/feed"));
  ASSERT_TRUE(feed) << feed.error().message;
  EXPECT_EQ(feed->podcast.title, "Rádio");
  EXPECT_EQ(feed->podcast.feed, "https://feeds.fake.test/feed");
  ASSERT_EQ(feed->episodes.size(), 1u);
  auto big = fetcher().feed(background(), url("feeds.fake.test", "/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, kTooLarge);

  auto found = fetcher().search(background(), "  rádio antiga ", "BR");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].author, "Ana");
  auto asked = world().requests("directory.fake.test");
  ASSERT_EQ(asked.size(), 1u);
  // The request must carry exactly what searchQuery() builds from the same input, spaces and
  // accent included.
  EXPECT_EQ(asked[0]["url"], "/search?" + *searchQuery("  rádio antiga ", "BR"));

  // A search of nothing but spaces succeeds with an empty list and sends no request, so the count
  // stays at the one from the search above.
  auto blank = fetcher().search(background(), "   ", "BR");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(world().requests("directory.fake.test").size(), 1u);
  unsetenv("DIZUDOR_TEST_DIRECTORY_BASE");
}
