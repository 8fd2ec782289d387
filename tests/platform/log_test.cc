#include "platform/log.h"

#include <gtest/gtest.h>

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

TEST(LogLine, MessageIsWrittenVerbatim) {
  EXPECT_EQ(format_line("r", Level::info, "100% {} %s", false), "r: [INFO] 100% {} %s\n");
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
