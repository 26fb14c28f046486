#include "tarnel/runtime/exception/exceptionreporting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/exception/sqliteerror.h"
#include "testing/support/testsupport.h"

namespace kiv::reportingtest {

KIV_DECLARE_EXCEPTION(DatabaseException, BaseException);
KIV_DECLARE_EXCEPTION(DatabaseCorruptException, DatabaseException);

}  // namespace kiv::reportingtest

namespace kiv {
namespace {

using reportingtest::DatabaseCorruptException;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string categoryOf(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return getExceptionCategory();
  }
  return "nothing thrown";
}

// Throws with an explicit throw site, as BOOST_THROW_EXCEPTION records it.
void throwAt(const char* file, int line, const char* function) {
  throw DatabaseCorruptException() << boost::throw_file(file) << boost::throw_line(line)
                                   << boost::throw_function(function)
                                   << exceptionExceptionMessage("integrity check failed");
}

void checkIntegrity() {
  KIV_THROW(DatabaseCorruptException() << exceptionExceptionMessage("bad page"));
}

TEST(ExceptionCategoryTest, EngineExceptionNamesTypeAndThrowSite) {
  EXPECT_EQ(categoryOf([] {
              throwAt("/src/tarnel/database/databaseintegritychecker.cpp", 57,
                      "void kiv::DatabaseIntegrityChecker::check(kiv::io::sqlite::database&)");
            }),
            "kiv::reportingtest::DatabaseCorruptException Error at (databaseintegritychecker:57 in void "
            "kiv::DatabaseIntegrityChecker::check(kiv::io::sqlite::database&))");

  // Thrown the engine's usual way: the boost wrapper is not named, the real site is.
  const std::string thrown = categoryOf(checkIntegrity);
  EXPECT_THAT(thrown,
              StartsWith("kiv::reportingtest::DatabaseCorruptException Error at (exceptionreporting_test:"));
  // Compilers spell the anonymous namespace differently ("{anonymous}", "(anonymous namespace)").
  EXPECT_THAT(thrown, HasSubstr(" in void kiv::"));
  EXPECT_THAT(thrown, EndsWith("::checkIntegrity())"));
}

TEST(ExceptionCategoryTest, ThrowSiteFunctionIsCleanedInOnePass) {
  struct Case {
    const char* function;
    const char* expected;
  };
  const Case cases[] = {
      {"void  f()", "void f()"},             // two spaces keep one
      {"void   f()", "void  f()"},           // three keep two: one pass only
      {"void    f()", "void  f()"},          // four become two
      {"int __cdecl g(int)", "int g(int)"},  // the removal leaves two spaces, the pass joins them
      {"void __thiscall A::h() __thiscall", "void A::h() __thiscall"},  // first occurrence only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(
        categoryOf([&] { throwAt("/a/b/site.cpp", 3, c.function); }),
        std::string("kiv::reportingtest::DatabaseCorruptException Error at (site:3 in ") + c.expected + ")");
  }
}

TEST(ExceptionCategoryTest, MissingThrowSiteParts) {
  EXPECT_EQ(categoryOf([] { throw DatabaseCorruptException(); }),
            "kiv::reportingtest::DatabaseCorruptException Error at (Unknown:-1 in Unknown)");
}

TEST(ExceptionCategoryTest, OtherKindsOfFailure) {
  EXPECT_EQ(categoryOf([] { throw io::sqlite::error(11, "SQLite error: database disk image is malformed"); }),
            "SQLite error: database disk image is malformed");
  EXPECT_EQ(categoryOf([] {
              throw boost::filesystem::filesystem_error(
                  "cannot open", boost::system::error_code(2, boost::system::system_category()));
            }),
            "Boost File System Error: system:2");
  EXPECT_EQ(categoryOf([] { throw std::string("text"); }), "No diagnostic information available.");
  const std::string standard = categoryOf([] { throw std::runtime_error("disk full"); });
  EXPECT_THAT(standard, HasSubstr("std::runtime_error"));
  EXPECT_THAT(standard, HasSubstr("disk full"));
  // Outside a catch block there is nothing to describe.
  EXPECT_EQ(getExceptionCategory(), "No diagnostic information available.");
}

TEST(ExceptionDiagnosticsTest, VerboseTextCarriesSiteTypeAndTaggedValues) {
  try {
    checkIntegrity();
  } catch (...) {
    const std::string text = currentExceptionDiagnosticInformation();
    EXPECT_THAT(text, HasSubstr("exceptionreporting_test.cpp"));
    EXPECT_THAT(text, HasSubstr("checkIntegrity"));
    EXPECT_THAT(text, HasSubstr("DatabaseCorruptException"));
    EXPECT_THAT(text, HasSubstr("bad page"));
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(currentExceptionDiagnosticInformation(), "No diagnostic information available.");
  }
}

TEST(ExceptionJsonTest, ReportIsOneEscapedLineWithItsNewline) {
  EXPECT_EQ(exceptionInfoToJSON("plain"), "{\"info\":\"plain\"}\n");
  EXPECT_EQ(exceptionInfoToJSON("say \"hi\"\nthen\\go"), "{\"info\":\"say \\\"hi\\\"\\nthen\\\\go\"}\n");
  // A dot in the text is not a path separator of the report.
  EXPECT_EQ(exceptionInfoToJSON("file.cpp"), "{\"info\":\"file.cpp\"}\n");
}

// Captures what the calls write to standard error.
std::string standardErrorOf(const std::function<void()>& body) {
  kiv::test::TempDir dir;
  const std::string path = (dir / "stderr").string();
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* file = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(file), STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(file);
  return kiv::test::readFile(path);
}

TEST(ExceptionPrintTest, MainThreadAndWorkerThreadForms) {
  const std::string main = standardErrorOf([] {
    try {
      throwAt("/x/app.cpp", 9, "void run()");
    } catch (...) {
      printExceptionForEngine();
    }
  });
  EXPECT_EQ(main,
            "ERROR: {\"info\":\"kiv::reportingtest::DatabaseCorruptException Error at (app:9 in void "
            "run())\"}\n\n");

  const std::string worker = standardErrorOf([] {
    try {
      throw std::string("lost");
    } catch (...) {
      printExceptionForEngineForThread("IpcSender");
    }
  });
  EXPECT_EQ(worker, "ERROR: {\"info\":\"No diagnostic information available.\"}\n in thread: IpcSender\n");
}

}  // namespace
}  // namespace kiv
