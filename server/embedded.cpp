/*
 * Finds a built-in file by exact name; an unknown one gives null.
 */
#include "server/embedded.h"

const EmbeddedFile* findEmbedded(std::string_view name) {
  for (const auto& f : embeddedFiles())
    if (f.name == name) return &f;
  return nullptr;
}
