#include "platform/log.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel::log {
namespace {

TEST(LogLine, FormatPerLevelWithAndWithoutColour) {
  struct Case {
    Level level;
    bool colour;
    const char* want;
  };
  const Case cases[] = {
      {Level::info, false, "runner: [INFO] Heartbeat sent\n"},
      {Level::warning, false, "runner: [WARNING] Heartbeat sent\n"},
      {Level::error, false, "runner: [ERROR] Heartbeat sent\n"},
      // Only the level word is coloured; brackets and message stay plain.
      {Level::info, true, "runner: [\x1b[0;34mINFO\x1b[0m] Heartbeat sent\n"},
      {Level::warning, true, "runner: [\x1b[0;33mWARNING\x1b[0m] Heartbeat sent\n"},
      {Level::error, true, "runner: [\x1b[0;31mERROR\x1b[0m] Heartbeat sent\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line("runner", c.level, "Heartbeat sent", c.colour), c.want);
  }
}

TEST(LogLine, MessageIsWrittenVerbatimButForControlCharacters) {
  EXPECT_EQ(format_line("r", Level::info, "100% {} %s", false), "r: [INFO] 100% {} %s\n");
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      // A forged line of its own cannot start, nor a terminal be driven.
      {"job x\nr: [INFO] Job 9 completed: passed", "job x\\nr: [INFO] Job 9 completed: passed"},
      {"a\rb\tc\x1b[2J\x7f", "a\\rb\\tc\\x1b[2J\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"csi \xc2\x9b"
       "1m",
       "csi \\u009b1m"},
      // Other UTF-8 and backslashes stay as they are.
      {"caf\xc3\xa9 \xc2\xa0 C:\\x", "caf\xc3\xa9 \xc2\xa0 C:\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line("r", Level::info, c.message, false), "r: [INFO] " + c.want + "\n");
  }
}

TEST(LogLine, LongTextsFromOutsideAreCutWithANote) {
  const std::string limit(kTextLimit, 'a');
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", ""},
      {limit, limit},
      {limit + "b", limit + "[... 1 bytes cut]"},
      {std::string(60 << 20, 'x'),
       std::string(kTextLimit, 'x') + fmt::format("[... {} bytes cut]", (60 << 20) - kTextLimit)},
      // A character is kept whole or not at all: the cut goes before its first byte.
      {std::string(kTextLimit - 1, 'a') + "\xc3\xa9z",
       std::string(kTextLimit - 1, 'a') + "[... 3 bytes cut]"},
  };
  for (const auto& c : cases) {
    std::string got = cut_long(c.text);
    // Not EXPECT_EQ: a failure would print 60 MB.
    EXPECT_TRUE(got == c.want) << got.substr(0, 100) << "... (" << got.size() << " bytes)";
  }
}

TEST(LogColour, OnlyOnTerminalsWithAUsefulTerm) {
  struct Case {
    bool tty;
    const char* term;
    bool want;
  };
  const Case cases[] = {
      {true, "xterm-256color", true}, {true, nullptr, false},  {true, "", false},
      {true, "dumb", false},          {false, "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_allowed(c.tty, c.term), c.want) << (c.term ? c.term : "(unset)");
  }
}

}  // namespace
}  // namespace quorvel::log
