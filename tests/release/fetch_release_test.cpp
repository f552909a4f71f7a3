// The fetcher as the release binary has it: compiled without the test seams, it
// must ignore their variables and hold none of their code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "sources/fetcher.h"
#include "../unit/sources/fetch_world.h"

namespace {

// A seam variable's name, spelled backwards here so that the only copies of it
// in this binary are those the library would bring.
std::string seam(std::string reversed) {
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

}  // namespace

TEST(FetchRelease, IgnoresTheSeamVariables) {
  FetchWorld world;
  world.routes(nlohmann::json::array({{{"host", "feeds.fake.test"}, {"path", "/feed"}, {"body", "ok"}}}));
  setenv(seam("STSOH_TSET_RODUZID").c_str(), ("feeds.fake.test=203.0.113.10@" + std::to_string(world.port)).c_str(), 1);
  setenv(seam("AC_TSET_RODUZID").c_str(), world.ca.c_str(), 1);
  setenv(seam("ESAB_YROTCERID_TSET_RODUZID").c_str(), "https://directory.fake.test", 1);

  auto fetcher = newFetcher();
  auto r = fetcher->text(Context{}.withTimeout(std::chrono::seconds(10)), "https://feeds.fake.test/feed", 1024);
  EXPECT_FALSE(r);
  EXPECT_EQ(world.connections()["tcp"], 0);
  EXPECT_TRUE(world.requests().empty());
  EXPECT_EQ(directoryBase(), "https://itunes.apple.com");
}

TEST(FetchRelease, HoldsNoSeamCode) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());
  for (auto name : {"STSOH_TSET_RODUZID", "AC_TSET_RODUZID", "ESAB_YROTCERID_TSET_RODUZID"})
    EXPECT_EQ(image.find(seam(name)), std::string::npos) << seam(name);
  EXPECT_NE(image.find("ZivarezEvizurar-Oruzuzo/1.0.2"), std::string::npos);  // the scan does see the library
}
