// What opening a compressed tar of many tiny files holds, counted by this
// program's own operator new: its listing becomes the one unit of the
// table, and neither the listing nor a map of its paths stays beside it on
// the way.
#include <gtest/gtest.h>

#include <string>

#include "core/archive/io/storage.hpp"
#include "core/archive/open.hpp"
#include "support/allocations.hpp"
#include "support/archives.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using testing_support::run;
using testing_support::sh_quote;
using testing_support::TempDir;

constexpr size_t N = 32000;

TEST(TarMemory, OpeningACompressedTarHoldsTheListingOnce) {
  NEED_TOOLS("python3", "gzip", "xz");
  TempDir dir;
  // Names of 20 bytes ("f0007/t0007123.txt" and its folder), 7 bytes each.
  const std::string make =
      "cd " + sh_quote(dir.path().string()) +
      " && python3 -c \"import io, tarfile\n"
      "t = tarfile.open('t.tar', 'w', format=tarfile.GNU_FORMAT)\n"
      "for i in range(" +
      std::to_string(N) +
      "):\n"
      "  d = tarfile.TarInfo('f%04d/t%07d.txt' % (i // 1000, i)); d.size = 7; d.mtime = 1700000000\n"
      "  t.addfile(d, io.BytesIO(b'%06d\\\\n' % i))\n"
      "t.close()\" && gzip -k t.tar && xz -k t.tar";
  ASSERT_EQ(run(make).status, 0) << make;
  for (const char* name : {"t.tar.gz", "t.tar.xz"}) {
    SCOPED_TRACE(name);
    const size_t before = testing_support::allocated();
    testing_support::reset_allocated_peak();
    // As an extraction opens it: a listing is kept for later only when
    // the archive is looked at.
    auto storage = storage::open(dir / name, storage::Access::Keep);
    ASSERT_TRUE(storage) << display(storage.error());
    auto opened = archive::open(*storage, archive::OpenRequest{}, std::nullopt, std::nullopt);
    ASSERT_TRUE(opened) << display(opened.error());
    const size_t held = testing_support::allocated() - before;
    const size_t most = testing_support::allocated_peak() - before;
    ASSERT_EQ(opened->units.size(), 1u);
    ASSERT_EQ(opened->units.entry_count(0), N);
    EXPECT_EQ(opened->units.entry(0, N - 1).path, "f0031/t0031999.txt");
    // The table's record and path of each entry.
    EXPECT_LE(held / N, 40 + 2 * 20) << held << " bytes held for " << N << " entries";
    // On the way, the table as the listing grows it, the slack of its
    // records, and the decoding buffers: not a list of full entries beside
    // the table, nor a map of paths.
    EXPECT_LE(most / N, 160u) << most << " bytes at most";
  }
}

}  // namespace
