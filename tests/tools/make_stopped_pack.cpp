// For the e2e scripts: leaves FOLDER as a pack that removes its sources
// leaves it when it stops after COMMITTED of its files (in name order), with
// PAST more written into the partial archive but not committed.
//   make_stopped_pack FOLDER ARCHIVE COMMITTED PAST [store]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/stopped_pack.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: make_stopped_pack FOLDER ARCHIVE COMMITTED PAST [store]\n";
    return 2;
  }
  const bool store = argc > 5 && std::string(argv[5]) == "store";
  const auto made =
      testing_support::make_stopped_pack(argv[1], argv[2], std::stoul(argv[3]), std::stoul(argv[4]), !store);
  if (!std::filesystem::exists(made.paths.journal)) return 1;
  for (const std::string& name : made.committed) std::cout << name << "\n";
  return 0;
}
