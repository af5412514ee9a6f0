// What the layers above ask of a reader's error chain.
#include "core/archive/archive_errors.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(ArchiveErrors, UnexpectedEnds) {
  EXPECT_TRUE(archive::is_unexpected_eof(Error::of(CutShort{"cut"})));
  EXPECT_TRUE(archive::is_unexpected_eof(Error::wrap(DamagedData{Fault::Decode}, Error::of(CutShort{"cut"}))));
  EXPECT_TRUE(archive::is_unexpected_eof(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer").context("x")));
  EXPECT_FALSE(archive::is_unexpected_eof(Error::wrap(Damaged{}, Error("bad"))));
}

}  // namespace
}  // namespace kestrune
