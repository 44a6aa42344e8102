// File group makers: the record class and media type a new file gets from
// its name, the media-type patterns that choose the maker, and the registry
// used from several threads at once.

#include "maker/zrfilegroupmakerregistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "filegroup/zrfilegroup.h"
#include "maker/zrmediatypepattern.h"
#include "music/zrmusic.h"
#include "photo/zrphoto.h"
#include "storage/zrmediatype.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrpath.h"

namespace zrfilegroupmakerregistry_test {
namespace {

enum class Made { kPlain, kPhoto, kMusic };

// The exact class of a made object (a subclass is not its base).
Made madeClass(const ZrFileGroup& group) {
  if (typeid(group) == typeid(ZrPhoto)) return Made::kPhoto;
  if (typeid(group) == typeid(ZrMusic)) return Made::kMusic;
  EXPECT_TRUE(typeid(group) == typeid(ZrFileGroup)) << "an object of class " << typeid(group).name();
  return Made::kPlain;
}

struct MakeCase {
  const wchar_t* path;
  Made made;
  const char* type;
  const char* subtype;
};

TEST(ZrFileGroupMakerRegistryTest, TheMediaTypeOfTheNameChoosesTheClass) {
  const MakeCase cases[] = {
      {L"IMG_1.JPG", Made::kPhoto, "image", "jpeg"},
      {L"/home/u/Pictures/holiday.jpeg", Made::kPhoto, "image", "jpeg"},
      {L"song.m4a", Made::kMusic, "audio", "mp4"},
      {L"Music/track.Mp3", Made::kMusic, "audio", "mpeg"},
      // Other pictures and other audio stay plain, with their media type.
      {L"scan.png", Made::kPlain, "image", "png"},
      {L"scan.gif", Made::kPlain, "image", "gif"},
      {L"voice.wav", Made::kPlain, "audio", "x-wav"},
      {L"voice.wma", Made::kPlain, "audio", "x-ms-wma"},
      {L"movie.mp4", Made::kPlain, "video", "mp4"},
      {L"clip.3gp", Made::kPlain, "video", "3gpp"},
      {L"notes.txt", Made::kPlain, "text", "plain"},
      // No extension, or one that only a folder of the path has.
      {L"README", Made::kPlain, "application", "octet-stream"},
      {L"photos.jpg/readme", Made::kPlain, "application", "octet-stream"},
  };
  const ZrFileGroupMakerRegistry registry;
  for (const MakeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path);
    std::unique_ptr<ZrFileGroup> group = registry.makeFileGroup(ZrPath(c.path));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(madeClass(*group), c.made);
    ASSERT_NE(group->getMediaType(), nullptr);
    EXPECT_EQ(group->getMediaType()->getType(), c.type);
    EXPECT_EQ(group->getMediaType()->getSubtype(), c.subtype);
  }
}

struct PatternCase {
  const char* patternType;     // null: no type
  const char* patternSubtype;  // null: no subtype
  const char* type;
  const char* subtype;
  bool matches;
};

ZrMediaTypePattern makePattern(const PatternCase& c) {
  if (c.patternType == nullptr) return ZrMediaTypePattern();
  if (c.patternSubtype == nullptr) return ZrMediaTypePattern(c.patternType);
  return ZrMediaTypePattern(c.patternType, c.patternSubtype);
}

TEST(ZrMediaTypePatternTest, MatchesByTypeThenSubtypeIgnoringAsciiCase) {
  const PatternCase cases[] = {
      // No type: everything, even an empty media type.
      {nullptr, nullptr, "", "", true},
      {nullptr, nullptr, "video", "mp4", true},
      // A type alone: every subtype of it.
      {"image", nullptr, "IMAGE", "png", true},
      {"image", nullptr, "", "jpeg", false},
      {"image", nullptr, "imag", "png", false},
      // Type and subtype.
      {"image", "jpeg", "Image", "JPEG", true},
      {"audio", "mp4", "audio", "MP4", true},
      {"image", "jpeg", "image", "png", false},
      {"image", "jpeg", "audio", "jpeg", false},
      {"image", "jpeg", "image", "jpe", false},
      {"image", "jpeg", "image", "jpegx", false},
      // Only ASCII letters fold: "é" and "É" differ.
      {"image", "jp\xc3\xa9g", "image", "JP\xc3\x89G", false},
      {"image", "jp\xc3\xa9g", "IMAGE", "JP\xc3\xa9G", true},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.patternType ? c.patternType : "(none)") << "/"
                                    << (c.patternSubtype ? c.patternSubtype : "(none)") << " against " << c.type << "/"
                                    << c.subtype);
    EXPECT_EQ(makePattern(c).matches(ZrMediaType(c.type, c.subtype)), c.matches);
  }
}

// One registry shared by threads that all make objects at the same time
// (the first use of the media-type table included).
ZR_THREADED_SUITE(ZrFileGroupMakerRegistryThreadTest);

TEST(ZrFileGroupMakerRegistryThreadTest, ThreadsShareOneRegistry) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  const ZrFileGroupMakerRegistry registry;
  const wchar_t* const names[] = {L"a.jpg", L"b.mp3", L"c.png", L"d.avi"};
  const Made expected[] = {Made::kPhoto, Made::kMusic, Made::kPlain, Made::kPlain};
  std::vector<std::vector<Made>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<ZrFileGroup> group = registry.makeFileGroup(ZrPath(names[(t + round) % kThreads]));
        made[t].push_back(group ? madeClass(*group) : Made::kPlain);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(made[t].size(), static_cast<size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) EXPECT_EQ(made[t][round], expected[(t + round) % kThreads]);
  }
}

}  // namespace
}  // namespace zrfilegroupmakerregistry_test
