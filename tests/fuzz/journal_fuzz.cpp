// One character of a saved extraction journal changed at a time: the input's
// first two bytes choose the place, its third the character written there.
// A fourth byte, when there is one, edits the member "whole_crc" too, as one
// who wants the change to pass would: an even byte removes the member, an
// odd byte M raises by one the character (M >> 1) % 11 of its key
// "whole_crc" (quotes included). A journal that `check_version` still
// accepts must be the record that was saved, so that no resume keeps,
// removes or links anything the run did not record (the user's files held
// aside under --skip-existing, the links still to make, where the output
// goes).
#include <stdlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/records/journal.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Saved {
  journal::Paths paths;
  std::string text;
  journal::Journal read;
};

// An archive of 5000 bytes whose last 1000 are its tail, extracted into a
// folder beside it, with a user's file held aside and links still to make.
const Saved& saved() {
  static const Saved s = [] {
    char folder[] = "/tmp/kestrune-journal-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    const fs::path dir(folder);
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 251));
    Saved out;
    out.paths = journal::paths_for_archive(dir / "a.zip");
    write(out.paths.archive, bytes);
    const std::string tail = bytes.substr(4000);
    write(out.paths.tail, tail);
    journal::Journal j;
    j.format = archive::Kind::Zip;
    j.parts = {{out.paths.archive, 5000}};
    j.tail_start = 4000;
    j.tail_crc = static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(tail.data()), tail.size()));
    j.output = dir / "out";
    j.total_size = 900;
    j.committed_len = 3000;
    j.links = {{"l0", "f0.bin", false}, {"sub/h", "f1.bin", true}};
    j.replace = journal::Replace{true, {"f0.bin"}, {"sub/f2.bin"}, {}};
    j.listing = 1234567;
    j.version = journal::min_format_version(j);
    if (!journal::save(j, out.paths)) std::abort();
    out.text = read(out.paths.journal);
    auto checked = journal::check_version(out.paths);
    if (!checked) std::abort();
    out.read = std::move(checked->journal);
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Saved& s = saved();
  if (size < 3) return 0;
  std::string changed = s.text;
  changed[(data[0] | size_t{data[1]} << 8) % changed.size()] = static_cast<char>(data[2]);
  if (size >= 4) {
    const std::string key = "\"whole_crc\"";
    const size_t at = changed.rfind("," + key + ":");
    if (at != std::string::npos) {
      if (data[3] % 2 == 0) changed = changed.substr(0, at) + "}";
      else ++changed[at + 1 + (data[3] >> 1) % key.size()];
    }
  }
  write(s.paths.journal, changed);
  auto r = journal::check_version(s.paths);
  if (r && !(r->journal == s.read)) std::abort();
  return 0;
}
