#include "diagnostics/json_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "diagnostics/atomic_file.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t tmpFiles(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

TEST(JsonFile, ReadCases) {
  const auto dir = testing::freshFolder("jsonread");
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool result;
    const char* expectOut;  // "unchanged", "discarded", or a JSON text
  };
  // One level past the limit, and far past it: a tree that deep costs a
  // stack frame per level wherever it is copied or written.
  const auto nested = [](int levels) {
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  const std::string deepest = nested(kMaxJsonDepth);
  const std::string tooDeep = nested(kMaxJsonDepth + 1);
  const std::string farTooDeep = nested(300000);
  const Case cases[] = {
      {"deepest", deepest.c_str(), true, deepest.c_str()},
      {"too-deep", tooDeep.c_str(), false, "discarded"},
      {"far-too-deep", farTooDeep.c_str(), false, "discarded"},
      {"missing", nullptr, false, "unchanged"},
      {"array", "[1,2]", false, "[1,2]"},
      {"empty-object", "{}", true, "{}"},
      {"brace", "{", false, "discarded"},
      {"comment", "// settings\n{\"a\":1}", false, "discarded"},
      {"object", "{\"a\":\"\xC3\xA9\"}", true, "{\"a\":\"\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    if (c.content) std::ofstream(path, std::ios::binary) << c.content;
    nlohmann::json out = {{"before", true}};
    EXPECT_EQ(readJsonFile(path.string(), out), c.result) << c.name;
    const std::string expect = c.expectOut;
    if (expect == "unchanged")
      EXPECT_EQ(out, (nlohmann::json{{"before", true}})) << c.name;
    else if (expect == "discarded")
      EXPECT_TRUE(out.is_discarded()) << c.name;
    else
      EXPECT_EQ(out, nlohmann::json::parse(expect)) << c.name;
  }
  nlohmann::json out;
  EXPECT_FALSE(readJsonFile("", out));
}

TEST(JsonFile, WriteProducesIndentedUtf8WithoutTemporaries) {
  const auto dir = testing::freshFolder("jsonwrite");
  const auto path = (dir / "config.json").string();
  EXPECT_FALSE(writeJsonFileAtomic("", nlohmann::json::object()));
  ASSERT_TRUE(writeJsonFileAtomic(path, {{"name", "Gr\xC3\xBC\xC3\x9F" "e"}, {"n", 1}}));
  EXPECT_EQ(slurp(path), "{\n  \"n\": 1,\n  \"name\": \"Gr\xC3\xBC\xC3\x9F" "e\"\n}");
  ASSERT_TRUE(writeJsonFileAtomic(path, {{"n", 2}}));
  nlohmann::json back;
  ASSERT_TRUE(readJsonFile(path, back));
  EXPECT_EQ(back["n"], 2);
  EXPECT_EQ(tmpFiles(dir), 0u);
}

TEST(JsonFile, InvalidUtf8IsAFalseResultNotAnException) {
  const auto dir = testing::freshFolder("jsonbad");
  const auto path = (dir / "identity.json").string();
  ASSERT_TRUE(writeJsonFileAtomic(path, {{"ok", true}}));
  bool result = true;
  EXPECT_NO_THROW(result = writeJsonFileAtomic(path, {{"label", "bad \xFF"}}));
  EXPECT_FALSE(result);
  EXPECT_EQ(slurp(path), "{\n  \"ok\": true\n}");
  EXPECT_EQ(tmpFiles(dir), 0u);
}

TEST(JsonFile, FailedWriteKeepsTheOldFile) {
  const auto dir = testing::freshFolder("jsonfull");
  const auto path = (dir / "sessions.json").string();
  ASSERT_TRUE(writeJsonFileAtomic(path, {{"v", 1}}));
  // A file-size limit makes the write of a large document fail part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = writeJsonFileAtomic(path, {{"big", std::string(64 * 1024, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(ok);
  EXPECT_EQ(slurp(path), "{\n  \"v\": 1\n}");
  EXPECT_EQ(tmpFiles(dir), 0u);
}

TEST(JsonFile, TargetThatCannotBeReplacedIsLeftAlone) {
  const auto dir = testing::freshFolder("jsondir");
  const auto target = dir / "config.json";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  EXPECT_FALSE(writeJsonFileAtomic(target.string(), {{"a", 1}}));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(tmpFiles(dir), 0u);
}

TEST(JsonFile, ConcurrentWritersOfOneFileNeverLeaveItTorn) {
  const auto dir = testing::freshFolder("jsonrace");
  const auto path = (dir / "sessions.json").string();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        if (!writeJsonFileAtomic(path, {{"writer", t}, {"i", i}, {"pad", std::string(4096, 'a' + t)}}))
          ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  nlohmann::json out;
  ASSERT_TRUE(readJsonFile(path, out));
  EXPECT_EQ(out["pad"].get<std::string>(), std::string(4096, 'a' + out["writer"].get<int>()));
  EXPECT_EQ(tmpFiles(dir), 0u);
}

// A settings file must tell a missing file from a damaged one, and say
// what is wrong with a damaged one.
TEST(JsonFile, ObjectFileTellsMissingFromDamaged) {
  const auto dir = testing::freshFolder("jsonobject");
  using State = JsonFileRead::State;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    State state;
    const char* problem;  // a part of the problem's words
  };
  const Case cases[] = {
      {"missing", nullptr, State::missing, ""},
      {"object", "{\"a\": 1}", State::object, ""},
      {"stray-comma", "{\n  \"pins\": [\n    {\"h\": 1},\n  ]\n}", State::damaged,
       "it is not valid JSON: parse error at line 4, column 3"},
      {"array", "[1]", State::damaged, "it holds JSON but no object"},
      {"empty", "", State::damaged, "it is not valid JSON"},
      {"folder", nullptr, State::damaged, "it is not a file"},
      // Parses, but a number has no value, nesting has no end, or one
      // member has two values: damaged as a parse error is.
      {"huge", "{\"a\": [1e999]}", State::damaged, "it holds a number out of range"},
      {"huge-negative", "{\"a\": {\"b\": -1E+400}}", State::damaged, "it holds a number out of range"},
      {"twice", "{\"a\": 1, \"b\": {\"c\": 1, \"\\u0063\": 2}}", State::damaged,
       "the member \"c\" is written twice in one object"},
      {"twice-top", "{\"a\": [], \"a\": []}", State::damaged, "the member \"a\" is written twice"},
      {"same-key-apart", "{\"a\": {\"k\": 1}, \"b\": {\"k\": 2}}", State::object, ""},
      {"tiny", "{\"a\": 1e-999}", State::object, ""},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    if (c.content) std::ofstream(path, std::ios::binary) << c.content;
    if (std::string(c.name) == "folder") fs::create_directory(path);
    nlohmann::json out = "untouched";
    const JsonFileRead read = readJsonObjectFile(path.string(), out);
    EXPECT_EQ(read.state, c.state) << c.name;
    EXPECT_NE(read.problem.find(c.problem), std::string::npos) << c.name << ": " << read.problem;
    if (c.state == State::object)
      EXPECT_EQ(out, nlohmann::json::parse(c.content)) << c.name;
    else
      EXPECT_EQ(out, "untouched") << c.name;
  }
}

// Nesting: as deep as kMaxJsonDepth reads; deeper (to depths that would
// overflow a recursive reader or writer) is damaged, at once.
TEST(JsonFile, NestingPastTheLimitIsDamaged) {
  const auto dir = testing::freshFolder("jsondeep");
  for (const int depth : {kMaxJsonDepth, kMaxJsonDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    const std::string text = "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    std::ofstream(dir / "deep", std::ios::binary | std::ios::trunc) << text;
    nlohmann::json out;
    const JsonFileRead read = readJsonObjectFile((dir / "deep").string(), out);
    if (depth <= kMaxJsonDepth) {
      EXPECT_EQ(read.state, JsonFileRead::State::object) << read.problem;
      EXPECT_EQ(read.text, text);
    } else {
      EXPECT_EQ(read.state, JsonFileRead::State::damaged);
      EXPECT_EQ(read.problem, "it is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
  }
}

// A settings file is never read through a symbolic link.
TEST(JsonFile, ALinkIsNotFollowed) {
  const auto dir = testing::freshFolder("jsonlink");
  std::ofstream(dir / "target.json") << "{\"a\": 1}";
  fs::create_symlink(dir / "target.json", dir / "config.json");
  nlohmann::json out = "untouched";
  const JsonFileRead read = readJsonObjectFile((dir / "config.json").string(), out);
  EXPECT_EQ(read.state, JsonFileRead::State::damaged);
  EXPECT_EQ(read.problem, "it is a symbolic link");
  EXPECT_EQ(out, "untouched");
}

// The pieces of a text as written: keys decoded, values byte for byte,
// strings holding brackets, quotes and commas read as strings.
TEST(JsonFile, MembersAndElementsAsWritten) {
  const std::string text = " {\n \"a\" : [1, {\"x\": \"]},\\\"\"}, \"s\\\\\"] ,\"\\u0062\":-1.5e3,\"c\":{}, \"d\": null }";
  const auto members = jsonObjectMembers(text);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].keyText, "\"a\"");
  EXPECT_EQ(members[0].valueText, "[1, {\"x\": \"]},\\\"\"}, \"s\\\\\"]");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[1].keyText, "\"\\u0062\"");
  EXPECT_EQ(members[1].valueText, "-1.5e3");
  EXPECT_EQ(members[2].valueText, "{}");
  EXPECT_EQ(members[3].valueText, "null");
  const auto elements = jsonArrayElements(members[0].valueText);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0], "1");
  EXPECT_EQ(elements[1], "{\"x\": \"]},\\\"\"}");
  EXPECT_EQ(elements[2], "\"s\\\\\"");
  EXPECT_TRUE(jsonArrayElements("[ ]").empty());
  EXPECT_TRUE(jsonObjectMembers("{}").empty());
  // Every piece parses as the value the whole text holds there.
  const auto doc = nlohmann::json::parse(text);
  for (const auto& m : members) EXPECT_EQ(nlohmann::json::parse(m.valueText), doc.at(m.key)) << m.key;
}

TEST(JsonFile, AFailedWriteSaysWhatAndWhy) {
  const auto dir = testing::freshFolder("jsonwhy");
  std::string failure;
  EXPECT_FALSE(writeJsonFileAtomic((dir / "missing" / "config.json").string(), {{"a", 1}}, failure));
  EXPECT_NE(failure.find("cannot open the folder " + (dir / "missing").string()), std::string::npos) << failure;
  EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
}

// One object as each editor may save it. UTF-8 with or without a byte order
// mark reads as the parser reads it: the walk a save relies on finds every
// member the parser does, and the mark is kept apart to be written back.
// UTF-16 and UTF-32, with a mark or without, are damaged and named.
TEST(JsonFile, EveryEncodingAnEditorSavesReadsOneWayOrIsNamed) {
  const auto dir = testing::freshFolder("jsonmarks");
  const std::string object = "{\"pinnedCertificates\": [{\"host\": \"127.0.0.1\"}], \"keepMe\": {\"note\": \"mine\"}}";
  const auto wide = [&](int width, bool big) {
    std::string out;
    for (const char c : object) {
      std::string unit(static_cast<std::size_t>(width), '\0');
      unit[big ? width - 1 : 0] = c;
      out += unit;
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string problem;  // empty: the object reads
  };
  const Case cases[] = {
      {"UTF-8", object, ""},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + object, ""},
      {"UTF-16 LE with a mark", std::string("\xFF\xFE", 2) + wide(2, false),
       "it is written in UTF-16 (little-endian, with a byte order mark): the program reads UTF-8 only"},
      {"UTF-16 BE with a mark", std::string("\xFE\xFF", 2) + wide(2, true),
       "it is written in UTF-16 (big-endian, with a byte order mark)"},
      {"UTF-32 LE with a mark", std::string("\xFF\xFE\0\0", 4) + wide(4, false),
       "it is written in UTF-32 (little-endian, with a byte order mark)"},
      {"UTF-32 BE with a mark", std::string("\0\0\xFE\xFF", 4) + wide(4, true),
       "it is written in UTF-32 (big-endian, with a byte order mark)"},
      {"UTF-16 LE", wide(2, false), "it is written in UTF-16 (little-endian)"},
      {"UTF-16 BE", wide(2, true), "it is written in UTF-16 (big-endian)"},
      {"UTF-32 LE", wide(4, false), "it is written in UTF-32 (little-endian)"},
      // The parser would skip a second mark the walk does not: read two ways, damaged.
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + object, "it does not read one way only: 0 member(s) as written against 2 parsed"},
      {"half a mark", "\xEF\xBB" + object, "it is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    nlohmann::json out = "untouched";
    const JsonFileRead read = readJsonObjectFile(path.string(), out);
    if (!c.problem.empty()) {
      EXPECT_EQ(read.state, JsonFileRead::State::damaged);
      EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << read.problem;
      EXPECT_EQ(out, "untouched");
      continue;
    }
    ASSERT_EQ(read.state, JsonFileRead::State::object) << read.problem;
    EXPECT_EQ(read.mark + read.text, c.bytes);
    EXPECT_EQ(read.text, object);
    const auto members = jsonObjectMembers(read.text);
    ASSERT_EQ(members.size(), out.size());
    for (const auto& m : members) EXPECT_EQ(nlohmann::json::parse(m.valueText), out.at(m.key)) << m.key;
    EXPECT_TRUE(readJsonFile(path.string(), out));
  }
}

// A file the program keeps is trusted only as the user's own, with one
// name, and no larger than any it writes: the rest is refused at once,
// unread, by both readers, and said.
TEST(JsonFile, AKeptFileThatMayNotBeTrustedIsRefusedUnread) {
  const auto dir = testing::freshFolder("jsontrust");
  const std::string object = "{\"a\": 1}";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string problem;  // the start of what is said
  };
  const Case cases[] = {
      {"a hard link",
       [&](const fs::path& p) {
         std::ofstream(dir / "elsewhere.json") << object;
         fs::create_hard_link(dir / "elsewhere.json", p);
       },
       "it has another name elsewhere (a hard link)"},
      {"another user's",
       [&](const fs::path& p) {
         std::ofstream(p) << object;
         if (::chown(p.c_str(), 65534, 65534) != 0) fs::remove(p);
       },
       "it belongs to another user (uid 65534)"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a file"},
      {"sparse, 8 GiB",
       [&](const fs::path& p) {
         std::ofstream(p) << object;
         fs::resize_file(p, std::uintmax_t{8} << 30);
       },
       "it holds 8589934592 bytes, more than the 1048576"},
      {"one byte past the bound",
       [&](const fs::path& p) {
         std::ofstream(p) << "{\"a\": \"" << std::string(kMaxKeptFileBytes - 8, 'x') << "\"}";
       },
       "it holds 1048577 bytes, more than the 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
    const auto path = dir / "config.json";
    fs::remove(path);
    c.make(path);
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    nlohmann::json out = "untouched";
    const JsonFileRead read = readJsonObjectFile(path.string(), out);
    EXPECT_EQ(read.state, JsonFileRead::State::damaged);
    EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << read.problem;
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(readJsonFile(path.string(), out));
    EXPECT_EQ(out, "untouched");
  }
  // At the bound it reads, and writes; past it a write is refused.
  const auto path = dir / "config.json";
  fs::remove(path);
  const nlohmann::json atBound = {{"a", std::string(kMaxKeptFileBytes - 13, 'x')}};
  ASSERT_TRUE(writeJsonFileAtomic(path.string(), atBound));
  EXPECT_EQ(fs::file_size(path), kMaxKeptFileBytes);
  nlohmann::json out;
  EXPECT_EQ(readJsonObjectFile(path.string(), out).state, JsonFileRead::State::object);
  std::string failure;
  EXPECT_FALSE(writeJsonFileAtomic(path.string(), {{"a", std::string(kMaxKeptFileBytes, 'x')}}, failure));
  EXPECT_NE(failure.find("more than the 1048576 a file the program keeps may"), std::string::npos) << failure;
  EXPECT_EQ(readJsonObjectFile(path.string(), out).state, JsonFileRead::State::object);
  EXPECT_EQ(tmpFiles(dir), 0u);
}

}  // namespace
}  // namespace halvit
