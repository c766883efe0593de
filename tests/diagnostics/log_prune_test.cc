/*
 * Checks which files log::pruneOldLogs deletes by age and by count, and that log::init prunes too.
 * Tests that need files put one-byte ones in a fresh folder, set their modification times back,
 * prune, and look at what is left. The second argument of pruneOldLogs is the count limit and the
 * third the age limit in days, so each test keeps one of them slack while it tries the other.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/log.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
using testing::freshFolder;

// The inner block closes the stream first, because a write flushed later would set the
// modification time back to now.
void makeFile(const fs::path& p, std::chrono::seconds age) {
  { std::ofstream(p) << "x"; }
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

constexpr auto kDay = std::chrono::hours(24);

TEST(LogPrune, AgeLimitIsStrict) {
  const auto dir = freshFolder("age");
  // A little slack on the survivor: the clock moves between set-up and pruning.
  makeFile(dir / "Log_exact.log", std::chrono::duration_cast<std::chrono::seconds>(30 * kDay) -
                                      std::chrono::seconds(5));
  makeFile(dir / "Log_older.log", 30 * kDay + std::chrono::seconds(1));
  makeFile(dir / "events-older.ndjson", 31 * kDay);
  // Far past the limit, but neither this name nor the .dmp one starts with a log prefix, so both
  // must stay.
  makeFile(dir / "notes.txt", 400 * kDay);
  makeFile(dir / "halvit-source-client-crash-x.dmp", 400 * kDay);
  fs::create_directory(dir / "Log_folder");
  log::pruneOldLogs(dir, 100, 30);
  EXPECT_TRUE(fs::exists(dir / "Log_exact.log"));
  EXPECT_FALSE(fs::exists(dir / "Log_older.log"));
  EXPECT_FALSE(fs::exists(dir / "events-older.ndjson"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "halvit-source-client-crash-x.dmp"));
  EXPECT_TRUE(fs::exists(dir / "Log_folder"));
}

TEST(LogPrune, ZeroOrNegativeAgeMeansThirtyDays) {
  const auto dir = freshFolder("agezero");
  makeFile(dir / "Log_a.log", 29 * kDay);
  makeFile(dir / "Log_b.log", 31 * kDay);
  log::pruneOldLogs(dir, 100, 0);
  EXPECT_TRUE(fs::exists(dir / "Log_a.log"));
  EXPECT_FALSE(fs::exists(dir / "Log_b.log"));
}

TEST(LogPrune, CountLimitKeepsNewestPerGroup) {
  const auto dir = freshFolder("count");
  for (int i = 0; i < 101; ++i)
    makeFile(dir / ("Log_" + std::to_string(i) + ".log"), std::chrono::minutes(200 - i));
  // At 500 to 502 hours, about 21 days, these are within the age limit yet older than every Log_
  // file. A count shared by both groups would see 104 files and delete these first.
  for (int i = 0; i < 3; ++i)
    makeFile(dir / ("events-" + std::to_string(i) + ".ndjson"), std::chrono::hours(500 + i));
  log::pruneOldLogs(dir, 100, 30);
  EXPECT_FALSE(fs::exists(dir / "Log_0.log"));  // the oldest
  for (int i = 1; i < 101; ++i) EXPECT_TRUE(fs::exists(dir / ("Log_" + std::to_string(i) + ".log")));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(fs::exists(dir / ("events-" + std::to_string(i) + ".ndjson")));
}

TEST(LogPrune, ZeroMaxFilesDeletesNothingForCount) {
  const auto dir = freshFolder("nocount");
  for (int i = 0; i < 5; ++i) makeFile(dir / ("Log_" + std::to_string(i) + ".log"), std::chrono::hours(i));
  log::pruneOldLogs(dir, 0, 30);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(dir / ("Log_" + std::to_string(i) + ".log")));
}

TEST(LogPrune, SymbolicLinksAreNotTouched) {
  const auto dir = freshFolder("links");
  const auto target = freshFolder("links-target");
  makeFile(target / "kept.log", 90 * kDay);
  // The link itself is new and its target 90 days old, so pruning by the target's age would remove
  // the link.
  fs::create_symlink(target / "kept.log", dir / "Log_link.log");
  log::pruneOldLogs(dir, 100, 30);
  EXPECT_TRUE(fs::is_symlink(dir / "Log_link.log"));
  EXPECT_TRUE(fs::exists(target / "kept.log"));
}

TEST(LogPrune, MissingFolderIsSkipped) {
  EXPECT_NO_THROW(log::pruneOldLogs("/nonexistent/halvit/logs", 1, 1));
}

TEST(LogPrune, InitPrunesBeforeCreatingItsFiles) {
  const auto dir = freshFolder("initprune");
  // Ages are 1, 2 and 3 hours, so Log_old2 is the oldest and the one that a limit of two drops.
  for (int i = 0; i < 3; ++i) makeFile(dir / ("Log_old" + std::to_string(i) + ".log"), std::chrono::hours(1 + i));
  log::Options o;
  o.logDir = dir;
  o.maxFiles = 2;
  o.consoleSink = false;
  log::init(o);
  log::shutdown();
  // Two old files survive the count limit, then this run's file is added.
  EXPECT_EQ(testing::filesWithPrefix(dir, "Log_").size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "Log_old2.log"));
}

}  // namespace
}  // namespace halvit
