// Hides a job's secret values in its output: in whole texts, and in streams of output whose
// long lines come in pieces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runner/job_env.h"

namespace quorvel::executor {

// Replaces secrets in texts: every form in which a command can see a secret (the value as
// given, without CR and LF, cut at its first NUL, and each line of a multi-line value) by
// "***", longest first, so that no secret's remainder survives. Built once per job.
class Scrubber {
 public:
  Scrubber() = default;
  // The values of `secrets` (names play no part) and `extra_values`; empty values are skipped.
  explicit Scrubber(const Pairs& secrets, const std::vector<std::string>& extra_values = {});
  // `text` with every form of every secret replaced.
  std::string scrub(std::string text) const;
  // As scrub() on each line of `text` (ending in "\n") on its own, but at the cost of one quick
  // search of the whole text where no secret occurs: for output read many lines at a time.
  std::string scrub_lines(std::string text) const;

 private:
  friend class StreamScrubber;
  struct Forms;
  std::shared_ptr<const Forms> forms_;
};

// Scrubs one output stream whose texts may end inside a line (a long line comes in pieces):
// all it yields, in order, is the same text as Scrubber::scrub_lines() of the whole stream.
// Of a line that goes on it keeps back only the last bytes in which a secret may begin that
// the next text completes, never the line.
class StreamScrubber {
 public:
  explicit StreamScrubber(const Scrubber& scrubber);
  // The scrubbed text that is settled once `text` has come: `text` ends inside a line, which
  // the next text continues, unless it ends with "\n".
  std::string scrub(std::string text);

 private:
  // Passes a stretch of the open line through one replacement stage per form, each keeping
  // back what a later stretch may complete; at the line's end everything comes out.
  std::string scrub_open_line(std::string text, bool line_ends);

  Scrubber lines_;
  std::vector<std::string> kept_;  // per form, the input that its stage keeps back
  bool open_ = false;              // the last text ended inside a line
};

}  // namespace quorvel::executor
