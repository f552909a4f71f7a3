// The interface files built into the executable, each under its name inside ui/.
#pragma once

#include <span>
#include <string_view>

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();
const EmbeddedFile* findEmbedded(std::string_view name);
