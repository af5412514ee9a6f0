// The engine's error tests, builders and the damage classification.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/archive/codec/codecs.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "support/support.hpp"

using namespace kestrune;

namespace {

using engine::classify_io_error;
namespace fs = std::filesystem;

// Puts a typed payload on an error that already has an errno or a kind, so one error can carry
// both signals and a row can show which of them wins. It takes the error by value and returns it,
// so a row can build it in one expression.
Error with_payload(Error e, Payload p) {
  e.set_payload(std::move(p));
  return e;
}

// One call of classify_io_error. The error comes from a function, so it is built when its row
// runs. An empty expected fault means the error says nothing about the archive's data.
struct ClassRow {
  std::string what;
  std::function<Error()> make;
  archive::EntryCheck entry_check;
  std::optional<Fault> expected;
};

// The same error can class differently by entry check. An UnexpectedEof gives no fault under
// EarlyEndNotDamage, Decode under EarlyEndIsDamage and UnitChecksum under NeverDamage.
TEST(EngineErrors, ClassificationTable) {
  using enum archive::EntryCheck;
  // The rows fix an order of precedence. An errno beats a typed payload: EIO carrying
  // WrongChecksum gives no fault. A typed payload beats the kind: Other alone gives none, but
  // Other carrying WrongChecksum gives Checksum, and ReadChanged cancels the Decode that
  // InvalidData would give.
  const std::vector<ClassRow> rows = {
      // An error number means this machine failed to read or write: never damage.
      {"EIO", [] { return Error::from_errno(EIO); }, EarlyEndIsDamage, std::nullopt},
      {"EINVAL (invalid input kind)", [] { return Error::from_errno(EINVAL); }, EarlyEndIsDamage, std::nullopt},
      {"ENOSPC", [] { return Error::from_errno(ENOSPC); }, EarlyEndIsDamage, std::nullopt},
      {"errno under DamagedData", [] { return Error::wrap(DamagedData{Fault::Decode}, Error::from_errno(EIO)); },
       EarlyEndIsDamage, std::nullopt},
      {"errno under WrongChecksum", [] { return with_payload(Error::from_errno(EIO), WrongChecksum{}); },
       EarlyEndIsDamage, std::nullopt},
      // Kinds without an error number.
      {"invalid data", [] { return Error::io(IoKind::InvalidData, "bad block"); }, EarlyEndIsDamage, Fault::Decode},
      // The words of a message never decide.
      {"invalid data 'Invalid checksum'", [] { return Error::io(IoKind::InvalidData, "Invalid checksum"); },
       EarlyEndIsDamage, Fault::Decode},
      {"invalid input", [] { return Error::io(IoKind::InvalidInput, "bad"); }, EarlyEndNotDamage, Fault::Decode},
      {"unexpected end, early end not damage", [] { return Error::io(IoKind::UnexpectedEof, "short"); },
       EarlyEndNotDamage, std::nullopt},
      {"unexpected end, early end is damage", [] { return Error::io(IoKind::UnexpectedEof, "short"); },
       EarlyEndIsDamage, Fault::Decode},
      {"unexpected end, never damage", [] { return Error::io(IoKind::UnexpectedEof, "short"); }, NeverDamage,
       Fault::UnitChecksum},
      {"other 'dist overflow'", [] { return Error::io(IoKind::Other, "dist overflow"); }, EarlyEndIsDamage,
       std::nullopt},
      {"other", [] { return Error::io(IoKind::Other, "x"); }, EarlyEndIsDamage, std::nullopt},
      {"storage full without errno", [] { return Error::io(IoKind::StorageFull, "full"); }, EarlyEndIsDamage,
       std::nullopt},
      {"plain text 'Invalid checksum'", [] { return Error("Invalid checksum"); }, EarlyEndIsDamage, std::nullopt},
      // Typed verdicts of the readers.
      {"WrongChecksum", [] { return Error::of(WrongChecksum{}); }, EarlyEndNotDamage, Fault::Checksum},
      {"I/O error carrying WrongChecksum", [] { return with_payload(Error::io(IoKind::Other, "x"), WrongChecksum{}); },
       EarlyEndNotDamage, Fault::Checksum},
      {"UnitDamaged", [] { return Error::of(UnitDamaged{"bad"}); }, EarlyEndNotDamage, Fault::UnitChecksum},
      {"DamagedData Checksum under a context",
       [] { return Error::wrap(DamagedData{Fault::Checksum}, Error("crc")).context("reading {}", "a"); },
       EarlyEndIsDamage, Fault::Checksum},
      {"DamagedData UnitChecksum", [] { return Error::wrap(DamagedData{Fault::UnitChecksum}, Error("block")); },
       NeverDamage, Fault::UnitChecksum},
      {"codec damage", [] { return codecs::damaged("invalid code lengths"); }, EarlyEndIsDamage, Fault::Decode},
      {"codec early end", [] { return codecs::ends_early("compressed"); }, EarlyEndNotDamage, Fault::Decode},
      // The disk returned other bytes: nothing to say about the data.
      {"ReadChanged of invalid data kind",
       [] { return with_payload(Error::io(IoKind::InvalidData, "x"), ReadChanged{}); }, EarlyEndIsDamage, std::nullopt},
  };
  for (const ClassRow& r : rows) {
    // Every row shares the expectation below, so without the trace a failure would not tell which
    // row it came from.
    SCOPED_TRACE(r.what);
    EXPECT_EQ(classify_io_error(r.make(), r.entry_check), r.expected);
  }
}

// Unlike classify_io_error, this call returns an error, so the verdict is read back out of it with
// find_decode_failure.
TEST(EngineErrors, ClassifyEntryError) {
  using enum archive::EntryCheck;
  struct Row {
    std::string what;
    std::function<Error()> make;
    archive::EntryCheck check;
    // How much is left after the failure. With an untrusted tail, a decode fault counts from 1025
    // up: 1024 left gives no verdict and 1025 gives Decode.
    uint64_t remaining;
    // When set, nearness to the end no longer matters: a decode fault with 0 left is still Decode.
    bool trust_tail;
    std::optional<Fault> expected;
  };
  // An error without an errno, so that the check, the remaining length and the tail decide the
  // verdict. Under NeverDamage it stays without one even with 5000 left.
  auto decode = [] { return Error::io(IoKind::InvalidInput, "bad"); };
  // A failed checksum is not held to the distance from the end: with 10 left and an untrusted tail
  // it is still Checksum.
  auto sum = [] { return Error::of(WrongChecksum{}); };
  const std::vector<Row> rows = {
      {"decode, 1024 left, tail not trusted", decode, EarlyEndIsDamage, 1024, false, std::nullopt},
      {"decode, 1025 left", decode, EarlyEndIsDamage, 1025, false, Fault::Decode},
      {"decode, 0 left, tail trusted", decode, EarlyEndIsDamage, 0, true, Fault::Decode},
      {"decode, never damage", decode, NeverDamage, 5000, false, std::nullopt},
      {"checksum near the end", sum, EarlyEndIsDamage, 10, false, Fault::Checksum},
      {"errno", [] { return Error::from_errno(EIO); }, EarlyEndIsDamage, 5000, false, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Error in = r.make();
    // The text is taken before the call and compared after it. Marking an error as damage must not
    // change what the user reads, in the rows that gain a verdict as well as in those that do not.
    std::string before = display(in);
    Error out = engine::classify_entry_error(in, r.check, r.remaining, r.trust_tail);
    EXPECT_EQ(engine::find_decode_failure(out), r.expected);
    EXPECT_EQ(display(out), before);
  }
}

// Each question must be answered through the contexts laid over an error, since callers add them
// on the way up. The negative cases use errors that belong to another question.
TEST(EngineErrors, ChainTests) {
  // EDQUOT is where the two is_disk_full functions part: the engine counts a used-up quota as a
  // full disk, and pack does not. ENOSPC below counts for both.
  Error quota = Error::from_errno(EDQUOT).context("writing {}", "a").context("extracting '{}'", "a");
  EXPECT_TRUE(engine::is_disk_full(quota));
  EXPECT_FALSE(pack::is_disk_full(quota));
  Error full = Error::from_errno(ENOSPC).context("writing {}", "a");
  EXPECT_TRUE(engine::is_disk_full(full));
  EXPECT_TRUE(pack::is_disk_full(full));
  Error other = Error::io(IoKind::Other, "x").context("writing {}", "a").context("b");
  EXPECT_FALSE(engine::is_disk_full(other));
  EXPECT_FALSE(pack::is_disk_full(other));

  EXPECT_TRUE(engine::is_interrupted(Error::from_errno(EINTR).context("copying")));
  EXPECT_FALSE(engine::is_interrupted(full));

  // With two damage marks in one chain the outer one wins: Checksum wraps Decode, and Checksum is
  // found.
  Error two = Error::wrap(DamagedData{Fault::Checksum}, Error::wrap(DamagedData{Fault::Decode}, Error("x")));
  EXPECT_EQ(engine::find_decode_failure(two), Fault::Checksum);
  EXPECT_EQ(engine::find_decode_failure(full), std::nullopt);
  EXPECT_EQ(engine::find_decode_failure(Error::wrap(DamagedData{Fault::Decode}, Error("x")).context("reading {}", "a")),
            Fault::Decode);

  EXPECT_TRUE(engine::is_skipped_damage(Error::of(Skipped{}).context("extracting '{}'", "a")));
  EXPECT_FALSE(engine::is_skipped_damage(two));

  // A wrong password and a missing one are different answers, so code that asks for a password
  // must not take the first for the second.
  EXPECT_FALSE(engine::is_password_needed(Error::of(WrongPassword{})));
  EXPECT_TRUE(engine::is_password_needed(Error::of(PasswordNeeded{}).context("x")));
  EXPECT_TRUE(engine::is_probe_done(Error::of(ProbeDone{}).context("a").context("b")));
  EXPECT_FALSE(engine::is_probe_done(full));

  EXPECT_TRUE(engine::is_short_read(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer").context("r")));
  EXPECT_TRUE(engine::is_already_exists(Error::from_errno(EEXIST).context("renaming")));
  EXPECT_FALSE(engine::is_already_exists(full));

  // The result is a pointer, null when the chain holds no I/O error, so the assertion has to stop
  // the test before the pointer is used. ENOSPC must arrive as the kind StorageFull.
  const Error* io = engine::find_io_error(full);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->own_kind(), IoKind::StorageFull);
  EXPECT_EQ(engine::find_io_error(Error("plain").context("c")), nullptr);

  // The stop mark sits as a payload on an ordinary I/O error and must still be found below a
  // context.
  EXPECT_TRUE(pack::chain_has_stopped(with_payload(Error::io(IoKind::Other, "stopped"), pack::Stopped{}).context("p")));
  EXPECT_FALSE(pack::chain_has_stopped(full));
  EXPECT_EQ(payload_text(pack::Stopped{}), "stopped");

  // A reader that marks a failed read as damage still has the system's errno
  // below it: that is no damage. A reader's own verdict, with no errno, is.
  const Error eio_marked = Error::wrap(Damaged{}, Error::from_errno(EIO).context("reading {}", "a.rar"));
  // The Damaged mark is the outer link and EIO lies two links below it, so both functions have to
  // look down the whole chain rather than stop at the first mark.
  EXPECT_TRUE(engine::is_system_failure(eio_marked));
  EXPECT_FALSE(engine::is_damage(eio_marked));
  const Error verdict = Error::wrap(Damaged{}, Error::io(IoKind::InvalidData, "a header fails its checksum"));
  EXPECT_FALSE(engine::is_system_failure(verdict));
  EXPECT_TRUE(engine::is_damage(verdict.context("reading {}", "a.rar")));
  // An errno with no damage mark above it is not damage either.
  EXPECT_FALSE(engine::is_damage(Error::from_errno(EIO)));
}

// The answer depends on a context composed over the full-disk error: the bare ENOSPC gives false,
// and the same error under "writing /d/a" gives true.
TEST(EngineErrors, DiskFullWithContextLooksAtTheContextsKind) {
  Error raw = Error::from_errno(ENOSPC);
  EXPECT_FALSE(engine::is_disk_full_with_context(raw));
  EXPECT_TRUE(engine::is_disk_full_with_context(Error::from_errno(ENOSPC).context("writing {}", "/d/a")));
  EXPECT_FALSE(engine::is_disk_full_with_context(engine::fixed_context(raw, "flushing extracted files to disk")));
  // A fixed context reads like a composed one, with its words, a colon and the inner text. The two
  // differ in what is_disk_full_with_context makes of them, not in how they are shown.
  EXPECT_EQ(display(engine::fixed_context(raw, "flushing extracted files to disk")),
            "flushing extracted files to disk: " + display(raw));
  // A typed NoRoom over the full disk is not a composed context.
  Error typed = engine::disk_full_error(raw, "a");
  EXPECT_FALSE(engine::is_disk_full_with_context(typed));
  // A composed context is not enough by itself: the error below it must also be a full disk.
  EXPECT_FALSE(engine::is_disk_full_with_context(Error::io(IoKind::Other, "x").context("writing {}", "a")));
}

TEST(EngineErrors, DiskFullError) {
  Error other = Error::io(IoKind::Other, "broken").context("writing {}", "a");
  // An error that is not a full disk comes back with its text unchanged and without a NoRoom.
  EXPECT_EQ(display(engine::disk_full_error(other, "a")), "writing a: broken");
  EXPECT_EQ(find<NoRoom>(engine::disk_full_error(other, "a")), nullptr);

  Error full = Error::from_errno(ENOSPC).context("writing {}", "/out/big.bin");
  // The message names the entry passed as the second argument, big.bin, and not the output path
  // /out/big.bin from the context.
  Error e = engine::disk_full_error(full, "big.bin");
  const NoRoom* room = find<NoRoom>(e);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->message,
            "not enough disk space to continue: big.bin could not be written because the disk filled up.\nProgress is "
            "saved; free up space and resume the extraction");
  EXPECT_FALSE(room->more);
  EXPECT_TRUE(engine::is_disk_full(e));
  // The front of the chain is the outermost text, so the advice comes first and the cause follows
  // it.
  EXPECT_EQ(chain(e).front(), room->message);
}

TEST(EngineErrors, EarlierFailures) {
  // Even with no kind to go on, the result is an error marked as an earlier failure, and it must
  // not pass for a full disk.
  Error no_kind = writers::kind_to_error(IoKind::None);
  EXPECT_TRUE(engine::is_earlier_failure(no_kind));
  EXPECT_FALSE(engine::is_disk_full(no_kind));
  EXPECT_EQ(display(no_kind), "an earlier file of this batch could not be written");

  // A failure is carried here as its kind alone. ENOSPC under a context becomes StorageFull, and
  // the error rebuilt from that is again a full disk, but its text is the general one and the path
  // is gone.
  IoKind kind = io_kind(Error::from_errno(ENOSPC).context("writing {}", "a"));
  EXPECT_EQ(kind, IoKind::StorageFull);
  Error full = writers::kind_to_error(kind);
  EXPECT_TRUE(engine::is_earlier_failure(full));
  EXPECT_TRUE(engine::is_disk_full(full));
  EXPECT_EQ(display(full), "an earlier file of this batch could not be written");
  EXPECT_EQ(io_kind(Error("no kind")), IoKind::None);
  EXPECT_FALSE(engine::is_earlier_failure(Error::from_errno(ENOSPC)));
}

TEST(EngineErrors, Builders) {
  // The input carries both a damage mark and a full-disk errno. The builder must keep their words
  // and drop both, or a failed archive read would be taken for a damaged entry or a full output
  // disk.
  Error input = Error::wrap(DamagedData{Fault::Checksum}, Error::from_errno(ENOSPC).context("reading {}", "v.z01"));
  Error flat = engine::archive_read_during_decode_error(input);
  EXPECT_EQ(engine::find_decode_failure(flat), std::nullopt);
  EXPECT_FALSE(engine::is_disk_full(flat));
  EXPECT_EQ(engine::find_io_error(flat), nullptr);
  EXPECT_EQ(display(flat),
            "part of the archive could not be read while this entry was decoded, so this says nothing about the entry "
            "itself, and nothing was saved as damaged. Check that the archive, with every volume, is where it was and "
            "can be read, then run the command again: " +
                display(input));

  // Under NeverDamage the builder leaves the mark out, so the same kind of complaint gives no
  // fault here and Decode under EarlyEndIsDamage.
  EXPECT_EQ(engine::find_decode_failure(
                engine::data_damage_error(archive::EntryCheck::NeverDamage, "it is larger than the archive records")),
            std::nullopt);
  Error d = engine::data_damage_error(archive::EntryCheck::EarlyEndIsDamage, "it is smaller than the archive records");
  EXPECT_EQ(engine::find_decode_failure(d), Fault::Decode);
  EXPECT_EQ(display(d), "it is smaller than the archive records");

  // The flag chooses the wording: true for a second decode that succeeded, false for one that
  // failed in another way.
  EXPECT_EQ(display(engine::unstable_decode_error("'docs/a.txt'", true)),
            "'docs/a.txt' failed to decode, then decoded without a fault when it was decoded a second time, so the two "
            "readings of the archive did not return the same bytes and nothing was saved as damaged. Nothing was cut. "
            "Run the command again; if this keeps happening, the drive, its connection or the computer's memory is "
            "unreliable");
  EXPECT_NE(
      display(engine::unstable_decode_error("block 3", false)).find("then failed in another place or another way when"),
      std::string::npos);

  // The Damaged mark under the reading context is dropped while its words stay in the joined text,
  // so callers cannot find the type in the result.
  Error opening = engine::opening_archive_error(Error::wrap(Damaged{}, Error("bad index")).context("reading {}", "x"));
  EXPECT_EQ(display(opening), "opening the archive: reading x: bad index");
  EXPECT_FALSE(holds<Damaged>(opening));
}

}  // namespace
