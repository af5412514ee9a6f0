// What an opened 7z archive holds per file, counted by this program's own
// operator new: a 7z of a million tiny files must open and extract within a
// few hundred megabytes, so each file may cost a small fixed record and its
// name once, and the header's parse may not hold several copies of it.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/sevenz/header.hpp"
#include "core/archive/sevenz/sevenz.hpp"
#include "core/base/crc32.hpp"
#include "support/allocations.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::TempDir;
using testing_support::write_file;

constexpr size_t N = 20000;
constexpr size_t NAME = 28;

// A 7z of N files of 7 bytes with names of NAME bytes, 20 to a folder, in
// one stored block.
std::string tiny_files_archive() {
  std::vector<std::string> names;
  names.reserve(N);
  std::string data;
  sevenz::Header h;
  sevenz::Folder block;
  block.coders = {sevenz::Coder{{0x00}, 1, 1, {}}};
  block.packed = {0};
  block.unpack_sizes = {7 * N};
  block.substreams = N;
  h.streams.folders = {block};
  h.streams.pack_sizes = {7 * N};
  h.folder_files.emplace_back();
  h.files.resize(N);
  for (size_t i = 0; i < N; ++i) {
    std::string name = "folder-" + std::to_string(100000 + i / 20) + "/file-" + std::to_string(1000000 + i);
    name.resize(NAME, 'x');
    names.push_back(std::move(name));
    const std::string bytes = std::to_string(100000 + i) + "\n";
    data += bytes;
    sevenz::File& f = h.files[i];
    f.name = names.back();
    f.size = bytes.size();
    f.crc = crc32_update(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    f.folder = 0;
    f.offset_in_folder = 7 * i;
    f.mtime = uint64_t{133'000'000'000'000'000} + i;
    f.attributes = 0x20;
    h.folder_files[0].push_back(i);
  }
  sevenz::HeaderWriter writer(h);
  EXPECT_TRUE(writer.push_raw_block(0));
  const std::vector<uint8_t> next = writer.encode();
  const auto sig = sevenz::signature_header(data.size(), next);
  std::string out(sig.begin(), sig.end());
  out += data;
  out.append(next.begin(), next.end());
  return out;
}

TEST(SevenZipMemory, AnOpenedArchiveHoldsASmallRecordAndTheNameOfEachFileOnce) {
  TempDir dir;
  write_file(dir / "tiny.7z", tiny_files_archive());
  auto storage = storage::open(dir / "tiny.7z", storage::Access::Look);
  ASSERT_TRUE(storage) << display(storage.error());

  const size_t before = testing_support::allocated();
  testing_support::reset_allocated_peak();
  auto opened = sevenz::open_sevenz(*storage, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(opened) << display(opened.error());
  const size_t held = testing_support::allocated() - before;
  const size_t most = testing_support::allocated_peak() - before;
  ASSERT_EQ(opened->units.size(), 1u);
  ASSERT_EQ(opened->units.entry_count(0), N);
  EXPECT_EQ(opened->units.entry(0, N - 1).path, "folder-100999/file-1019999xx");

  // The reader's record of a file and its place in its block, the unit
  // table's record, and the name once; a table that grows by doubling may
  // hold a record nearly twice.
  const size_t per_file = held / N;
  EXPECT_LE(per_file, 88 + 16 + 40 + NAME + 4) << held << " bytes held for " << N << " files";
  // Opening reads the header's bytes and parses them, and holds them and
  // the block's sizes and CRCs as read while it does, but no list of every
  // name, time or attribute beside the records.
  EXPECT_LE(most / N, 88 + 40 + NAME + 96) << most << " bytes at most for " << N << " files";
}

}  // namespace
