// embed OUTPUT FOLDER NAME...: writes a C++ file that holds each named file of
// FOLDER as bytes, listed under its name in the order given. A NAME written as
// name=PATH takes the file at PATH instead and lists it under name.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed OUTPUT FOLDER NAME...\n");
    return 2;
  }
  std::string folder = argv[2];
  std::ostringstream out;
  out << "#include \"server/embedded.h\"\n\nnamespace {\n";
  std::vector<std::pair<std::string, size_t>> names;
  for (int i = 3; i < argc; i++) {
    std::string name = argv[i];
    std::string path = folder + "/" + name;
    if (auto eq = name.find('='); eq != std::string::npos) {
      path = name.substr(eq + 1);
      name.resize(eq);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed: cannot read %s\n", path.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << "const unsigned char f" << (i - 3) << "[] = {";
    for (size_t k = 0; k < data.size(); k++) {
      if (k % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(data[k])) << ",";
    }
    out << "0};\n";
    names.emplace_back(name, data.size());
  }
  out << "const EmbeddedFile table[] = {\n";
  for (size_t i = 0; i < names.size(); i++)
    out << "  {\"" << names[i].first << "\", std::string_view(reinterpret_cast<const char*>(f" << i
        << "), " << names[i].second << ")},\n";
  out << "  {\"\", {}}};\n}  // namespace\n\n"
      << "std::span<const EmbeddedFile> embeddedFiles() { return {table, " << names.size() << "}; }\n";
  std::string text = out.str();
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o) return 1;
  }
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
