/*
 * Looks up an interface file by its bare name and expects null for an unknown one.
 */
#include <gtest/gtest.h>

#include "server/embedded.h"

TEST(Embedded, ServesEveryInterfaceFileUnderItsName) {
  const EmbeddedFile* page = findEmbedded("index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->data.find("<title>Dizudor Izedirav</title>"), std::string_view::npos);
  EXPECT_EQ(findEmbedded("missing.html"), nullptr);
}
