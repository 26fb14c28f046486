/*
 * Exercises suites through real files under a temporary home, often with two objects on one file,
 * so that a value seen by one must have come from the other's write. The cases cover where files
 * live, which layer wins, how types convert and what a damaged file gives. One test forks to make
 * two processes write the same suite at once. Arguments are process-wide, so the test that sets
 * them also clears them.
 */
#include "platform/defaults/userdefaults.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/support/testsupport.h"

using kiv::test::ScopedHome;

TEST(UserDefaults, SuiteFileAndUnusableNames) {
  ScopedHome home;
  auto defaults = kp::UserDefaults::suite("com.kiv.desktop");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->file(), home.home() / "Library/Preferences/com.kiv.desktop.plist");
  EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
  for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
    EXPECT_EQ(kp::UserDefaults::suite(bad), nullptr) << bad;
  }
}

TEST(UserDefaults, GroupSuiteLivesInTheGroupContainer) {
  ScopedHome home;
  kiv::test::ScopedEnv noOverride("KIV_GROUP_CONTAINER", "");
  const auto container = home.home() / "Library/Group Containers/Q5RT8N2VXL.k";
  auto group = kp::UserDefaults::groupSuite("Q5RT8N2VXL.k");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->file(), container / "Library/Preferences/Q5RT8N2VXL.k.plist");
  group->set("productName", kp::Value("Kiv Drive"));
  // A second object starts with an empty cache, so this value comes from the file.
  EXPECT_EQ(kp::UserDefaults::groupSuite("Q5RT8N2VXL.k")->string("productName"), "Kiv Drive");
  // The user's suite of the same name is another file.
  EXPECT_FALSE(kp::UserDefaults::suite("Q5RT8N2VXL.k")->string("productName"));
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_EQ(kp::UserDefaults::groupSuite(bad), nullptr) << bad;
  }
}

TEST(UserDefaults, PrecedenceTypesAndOtherWriters) {
  ScopedHome home;
  auto a = kp::UserDefaults::suite("com.kiv.desktop");
  auto b = kp::UserDefaults::suite("com.kiv.desktop");
  // Registered in a alone; the 1 shows again there once b removes the stored 25.
  a->registerDefaults({{"Size", kp::Value(1)}, {"Only", kp::Value("registered")}});
  b->set("Size", kp::Value(25));
  b->set("Flag", kp::Value("YES"));
  b->set("Text", kp::Value(7));

  EXPECT_EQ(*a->object("Size")->get<std::int64_t>(), 25);  // persistent over registered
  EXPECT_EQ(a->string("Only"), "registered");
  EXPECT_TRUE(a->boolValue("Flag"));
  EXPECT_EQ(a->string("Text"), std::nullopt);  // a number is not a string
  EXPECT_FALSE(a->boolValue("Missing"));
  // The keys are Size, Only, Flag and Text; Size is both registered and stored but counts once.
  EXPECT_EQ(a->dictionaryRepresentation().size(), 4u);

  b->remove("Size");
  EXPECT_EQ(*a->object("Size")->get<std::int64_t>(), 1);
  EXPECT_EQ(b->object("Only"), std::nullopt);  // registration is per object

  // A damaged file reads as an empty suite rather than failing.
  std::ofstream(a->file()) << "<plist><dict><key>x";
  // b registered nothing, so no key is left; a would still show its two registered ones.
  EXPECT_TRUE(b->dictionaryRepresentation().empty());
}

TEST(UserDefaults, TwoProcessesWritingOneSuiteLoseNoKey) {
  ScopedHome home;
  constexpr int kKeys = 40;
  // Forked before a suite is opened, so each process has its own object and they meet only at the
  // files.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  auto writeKeys = [&](const std::string& prefix) {
    auto defaults = kp::UserDefaults::suite("com.kiv.desktop");
    for (int i = 0; i < kKeys; ++i) {
      defaults->set(prefix + std::to_string(i), kp::Value(i));
    }
  };
  // The child leaves through _exit, even on an exception, so it does not go on into the rest of
  // the test run.
  if (child == 0) {
    try {
      writeKeys("child-");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  writeKeys("parent-");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const kp::Dict all = kp::UserDefaults::suite("com.kiv.desktop")->dictionaryRepresentation();
  // 40 keys from each process under different prefixes make 80; a lost update would leave fewer.
  EXPECT_EQ(all.size(), 2u * kKeys);
}

TEST(UserDefaults, ArgumentDomainWinsAndParsesDashedPairs) {
  ScopedHome home;
  auto defaults = kp::UserDefaults::suite("com.kiv.desktop");
  defaults->set("product-name", kp::Value("Stored"));
  // Scanning from index 1 takes two pairs, passes over UI_Testing, the lone dash and x one at a
  // time, and stops at -last, which has nothing after it.
  kp::UserDefaults::setArguments(
      {"Kiv_UI", "--product-name", "Twice", "-product-name", "Once", "UI_Testing", "-", "x", "-last"});
  EXPECT_EQ(defaults->string("-product-name"), "Twice");
  EXPECT_EQ(defaults->string("product-name"), "Once");  // argument over persistent
  EXPECT_FALSE(defaults->object("UI_Testing"));         // not a dashed key
  EXPECT_FALSE(defaults->object("last"));               // a key without a value
  EXPECT_FALSE(defaults->object(""));                   // a lone dash names no key
  // product-name is both stored and given as an argument, so with -product-name there are two
  // distinct keys.
  EXPECT_EQ(defaults->dictionaryRepresentation().size(), 2u);
  // An empty list clears the shared arguments, which uncovers the stored value and leaves nothing
  // behind for later tests.
  kp::UserDefaults::setArguments({});
  EXPECT_EQ(defaults->string("product-name"), "Stored");
}
