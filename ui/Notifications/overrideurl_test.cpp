/*
 * Runs validateOverrideURL over a table of addresses and checks, for each row, the returned text
 * and whether the call logged. A logged line must start with the fixed prefix and must not contain
 * the code value from the query.
 */
#include "ui/Notifications/overrideurl.h"

#include "platform/kivlogger/logrecorder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using kiv::ui::validateOverrideURL;
namespace kivlogger = kp::kivlogger;

TEST(ValidateOverrideURL, OnlyHttpsToTheNumericLoopback) {
  kivlogger::LogRecorder log;
  const struct {
    std::optional<std::string> text;
    bool accepted;
    bool logged;
  } cases[] = {
      {"https://127.0.0.1", true, false},
      {"https://127.0.0.1:8443/path?q=1", true, false},
      {"https://user@127.0.0.1/", true, false},
      {"http://127.0.0.1:8443/", false, true},
      {"https://localhost:8443/", false, true},
      {"HTTPS://127.0.0.1/", false, true},  // exact as written
      {"https://127.0.0.2/", false, true},
      {"https://127.0.0.1.evil.example/", false, true},
      {"https:/127.0.0.1", false, true},
      {"https://127.0.0.1/?code=abcdefgh", true, false},
      {"http://h/?code=abcdefgh", false, true},
      {"not a url", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // The recorder outlives a single row, so without this the line logged for a refused address
    // would still be there for "not a url", which expects none.
    log.clear();
    auto result = validateOverrideURL(c.text);
    EXPECT_EQ(result, c.accepted ? c.text : std::nullopt) << c.text.value_or("<none>");
    const auto logged = log.texts();
    EXPECT_EQ(!logged.empty(), c.logged) << c.text.value_or("<none>");
    for (const auto& line : logged) {
      EXPECT_EQ(line.rfind("Invalid override URL: ", 0), 0u) << line;
      EXPECT_EQ(line.find("abcdefgh"), std::string::npos) << "a secret reached the log: " << line;
    }
  }
}
