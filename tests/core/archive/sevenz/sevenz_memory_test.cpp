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

void put_number(std::string& out, uint64_t v) {
  // The 7z number: the first byte's leading one bits count the bytes that
  // follow (little-endian); its remaining bits are the value's top ones.
  int extra = 0;
  while (extra < 8 && v >> (7 * (extra + 1)) != 0) ++extra;
  const uint64_t top = extra == 8 ? 0 : v >> (8 * extra);
  out += static_cast<char>(((0xFF00 >> extra) & 0xFF) | top);
  for (int i = 0; i < extra; ++i) out += static_cast<char>(v >> (8 * i));
}

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

// A property of files that all have it: its id, its size, and its bytes.
void put_property(std::string& out, uint64_t id, const std::string& bytes) {
  put_number(out, id);
  put_number(out, bytes.size());
  out += bytes;
}

// A 7z of N files of 7 bytes with names of NAME bytes, 20 to a folder, in
// one stored block. Its header is written here byte by byte, so that the
// fixture does not depend on the reader's records.
std::string tiny_files_archive() {
  std::string data, sizes, crcs, names{'\0'}, mtimes{"\1\0", 2}, attributes{"\1\0", 2};
  for (size_t i = 0; i < N; ++i) {
    std::string name = "folder-" + std::to_string(100000 + i / 20) + "/file-" + std::to_string(1000000 + i);
    name.resize(NAME, 'x');
    for (uint8_t b : sevenz::utf16le(name)) names += static_cast<char>(b);
    names.append(2, '\0');
    const std::string bytes = std::to_string(100000 + i) + "\n";
    data += bytes;
    if (i + 1 < N) put_number(sizes, bytes.size());
    put_le(crcs,
           crc32_update(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())), 4);
    put_le(mtimes, uint64_t{133'000'000'000'000'000} + i, 8);
    put_le(attributes, 0x20, 4);
  }
  std::string h;
  put_number(h, 0x01);  // the header
  put_number(h, 0x04);  // its streams
  put_number(h, 0x06);  // one pack stream right after the signature header
  put_number(h, 0);
  put_number(h, 1);
  put_number(h, 0x09);
  put_number(h, data.size());
  put_number(h, 0x00);
  put_number(h, 0x07);  // one block of one Copy coder
  put_number(h, 0x0B);
  put_number(h, 1);
  put_number(h, 0);
  put_number(h, 1);
  h += '\x01';  // a coder id of one byte, one input and one output
  h += '\x00';
  put_number(h, 0x0C);
  put_number(h, data.size());
  put_number(h, 0x00);
  put_number(h, 0x08);  // its N files, their sizes but the last, and their CRCs
  put_number(h, 0x0D);
  put_number(h, N);
  put_number(h, 0x09);
  h += sizes;
  put_number(h, 0x0A);
  h += '\x01';
  h += crcs;
  put_number(h, 0x00);
  put_number(h, 0x00);
  put_number(h, 0x05);  // the files: names, modification times, attributes
  put_number(h, N);
  put_property(h, 0x11, names);
  put_property(h, 0x14, mtimes);
  put_property(h, 0x15, attributes);
  put_number(h, 0x00);
  put_number(h, 0x00);

  const std::span<const uint8_t> next(reinterpret_cast<const uint8_t*>(h.data()), h.size());
  const auto sig = sevenz::signature_header(data.size(), next);
  return std::string(sig.begin(), sig.end()) + data + h;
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

  // The reader's record of a file (48 bytes) and its 4-byte index in its
  // block's list, the unit table's record, and the name once; a table that
  // grows by doubling may hold a record nearly twice.
  const size_t per_file = held / N;
  EXPECT_LE(per_file, 48 + 8 + 40 + NAME + 4) << held << " bytes held for " << N << " files";
  // Opening reads the header's bytes and parses them, and holds them and
  // the block's sizes and CRCs as read while it does, but no list of every
  // name, time or attribute beside the records.
  EXPECT_LE(most / N, 48 + 40 + NAME + 96) << most << " bytes at most for " << N << " files";
}

}  // namespace
