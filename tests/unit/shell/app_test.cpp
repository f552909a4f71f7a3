/*
 * Checks how readInstance fails: a missing record names the path and the system error, while
 * deeply nested, malformed or wrongly addressed records share one fixed message, with each text
 * written in turn to the same file.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "library/json_codec.h"

namespace fs = std::filesystem;

namespace {

// The instance record is read before anything proves that its writer is this
// program: a hostile or broken file gives an error, never a crash.
TEST(InstanceRecord, UnreadableOrHostileRecordsAreErrors) {
  char tmpl[] = "/tmp/instance-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  auto file = dir / "instance.json";

  auto missing = readInstance(dir);
  ASSERT_FALSE(missing);
  // The expected text is put together from the path and ENOENT, since mkdtemp picks a new
  // directory name on each run.
  EXPECT_EQ(missing.error().message, "open " + file.string() + ": " + systemError(ENOENT));

  const std::string token(64, 'a');
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']')},
      {"deep inside a member", R"({"host":"127.0.0.1:1","token":")" + token + R"(","x":)" + std::string(100000, '[') +
                                   std::string(100000, ']') + "}"},
      {"not JSON", "{host"},
      {"a name instead of the loopback address", R"({"host":"localhost:1","token":")" + token + R"("})"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // readInstance opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto r = readInstance(dir);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message, "instância inválida") << c.label;
  }
  fs::remove_all(dir);
}

}  // namespace
