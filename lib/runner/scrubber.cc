// Scrubbing of secret values from a job's output: whole texts, and streams whose lines come in
// pieces.
#include "runner/scrubber.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/job_env.h"

namespace quorvel::executor {
namespace {

// A 4096-bit set of byte pairs (and a 256-bit set of single bytes) that secret values begin
// with: one quick pass over a text shows whether any secret can occur in it at all.
struct SecretStarts {
  std::uint64_t pairs[64] = {};
  std::uint64_t singles[4] = {};
  bool any = false;
  bool has_singles = false;
  std::uint64_t longer_firsts[4] = {};  // the first bytes of values of two bytes or more
  // The distinct first bytes, when few enough that a memchr for each beats a pass byte by byte.
  std::vector<unsigned char> firsts;
  static constexpr std::size_t kMaxFirsts = 4;

  static unsigned pair_bit(unsigned char a, unsigned char b) { return ((a << 4) ^ b) & 4095u; }
  static bool test(const std::uint64_t* bits, unsigned i) { return (bits[i >> 6] >> (i & 63)) & 1; }
  static void set(std::uint64_t* bits, unsigned i) { bits[i >> 6] |= std::uint64_t{1} << (i & 63); }

  explicit SecretStarts(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
      any = true;
      auto a = static_cast<unsigned char>(value[0]);
      if (std::find(firsts.begin(), firsts.end(), a) == firsts.end()) firsts.push_back(a);
      if (value.size() == 1) {
        set(singles, a);
        has_singles = true;
      } else {
        set(pairs, pair_bit(a, static_cast<unsigned char>(value[1])));
        set(longer_firsts, a);
      }
    }
  }

  bool may_occur_in(std::string_view text) const {
    if (!any) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    if (has_singles) {
      for (size_t i = 0; i < n; ++i) {
        if (test(singles, p[i])) return true;
      }
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      if (test(pairs, pair_bit(p[i], p[i + 1]))) return true;
    }
    return false;
  }

  // Whether a value of two bytes or more can begin with byte `c`.
  bool may_begin_with(char c) const { return test(longer_firsts, static_cast<unsigned char>(c)); }

  // Whether a secret can begin at p[i] of a text of n bytes.
  bool may_begin_at(const unsigned char* p, std::size_t n, std::size_t i) const {
    if (has_singles && test(singles, p[i])) return true;
    return i + 1 < n && test(pairs, pair_bit(p[i], p[i + 1]));
  }
};

// Finds, left to right, the places of a text where a secret may begin: with a memchr for each
// first byte when they are few (each search moves on only past the place it found), else byte
// by byte.
class CandidateSearch {
 public:
  CandidateSearch(const SecretStarts& starts, std::string_view text)
      : starts_(starts),
        p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        fast_(starts.firsts.size() <= SecretStarts::kMaxFirsts) {
    if (fast_) {
      for (std::size_t k = 0; k < starts.firsts.size(); ++k) next_[k] = find(k, 0);
    }
  }

  // The first such place at or after `from`, or npos.
  std::size_t next(std::size_t from) {
    if (!starts_.any) return std::string_view::npos;
    if (!fast_) {
      for (std::size_t i = from; i < n_; ++i) {
        if (starts_.may_begin_at(p_, n_, i)) return i;
      }
      return std::string_view::npos;
    }
    while (true) {
      std::size_t best = n_;
      for (std::size_t k = 0; k < starts_.firsts.size(); ++k) {
        if (next_[k] < from) next_[k] = find(k, from);
        best = std::min(best, next_[k]);
      }
      if (best >= n_) return std::string_view::npos;
      if (starts_.may_begin_at(p_, n_, best)) return best;
      from = best + 1;
    }
  }

 private:
  std::size_t find(std::size_t k, std::size_t from) const {
    if (from >= n_) return n_;
    const void* hit = std::memchr(p_ + from, starts_.firsts[k], n_ - from);
    return hit == nullptr ? n_
                          : static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p_);
  }

  const SecretStarts& starts_;
  const unsigned char* p_;
  std::size_t n_;
  bool fast_;
  std::size_t next_[SecretStarts::kMaxFirsts] = {};
};

// Every form in which a command can see `value` and print it: as given; with CR and LF
// removed (what the environment file gives a container); cut at its first NUL (what execve
// gives a host command); without a final CR, as a line printed with its LF reaches the
// scrubber (the line reader takes the CR before an LF away); and, for a value of several lines
// (a PEM key), each line of at least 4 bytes as the reader gives it when a command prints it
// (inner CRs kept, a final one gone) and without any CR, since output reaches the scrubber line
// by line.
void add_forms(const std::string& value, std::vector<std::string>* forms) {
  constexpr size_t kMinLine = 4;
  auto without_final_cr = [](std::string text) {
    if (text.ends_with('\r')) text.pop_back();
    return text;
  };
  const std::string cut = value.substr(0, value.find('\0'));
  for (const std::string* base : {&value, &cut}) {
    forms->push_back(*base);
    forms->push_back(sanitize_env_value(*base));
    forms->push_back(without_final_cr(*base));
    if (base->find('\n') == std::string::npos) continue;
    size_t from = 0;
    while (from <= base->size()) {
      size_t end = base->find('\n', from);
      if (end == std::string::npos) end = base->size();
      std::string printed = without_final_cr(base->substr(from, end - from));
      std::string bare = sanitize_env_value(printed);
      if (printed.size() >= kMinLine) forms->push_back(std::move(printed));
      if (bare.size() >= kMinLine) forms->push_back(std::move(bare));
      from = end + 1;
    }
  }
}

// One stage of scrubbing a line that comes in stretches: replaces, left to right and without
// overlaps, every occurrence of `value` in *kept followed by `text`, and yields the result but
// for what it keeps back in *kept: unless the line ends with this stretch, the last bytes, after
// the last occurrence, in which an occurrence may begin that the next stretch completes. All
// that a stage yields for a line is what replace_all() gives for the whole line.
std::string replace_in_stretch(const std::string& value, std::string* kept, std::string text,
                               bool line_ends) {
  if (!kept->empty()) text.insert(0, *kept);
  kept->clear();
  std::string out;
  std::size_t from = 0;  // text before this is in `out`
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
    out.append(text, from, at - from);
    out += "***";
    from = at + value.size();
  }
  std::size_t keep = text.size();
  if (!line_ends) keep = std::max(from, text.size() - std::min(text.size(), value.size() - 1));
  kept->assign(text, keep, std::string::npos);
  if (from == 0) {
    text.resize(keep);
    return text;
  }
  out.append(text, from, keep - from);
  return out;
}

// Replaces every occurrence of `value` in `text` with "***", left to right, without overlaps.
void replace_all(const std::string& value, std::string& text) {
  // Lines are short: a first-byte memchr and a compare (string find) beat memmem's set-up.
  size_t at = text.find(value);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += "***";
    from = at + value.size();
    at = text.find(value, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

struct Scrubber::Forms {
  std::vector<std::string> values;  // longest first
  SecretStarts starts;
};

Scrubber::Scrubber(const Pairs& secrets, const std::vector<std::string>& extra_values) {
  std::vector<std::string> forms;
  for (const auto& [name, value] : secrets) add_forms(value, &forms);
  for (const std::string& value : extra_values) add_forms(value, &forms);
  std::erase_if(forms, [](const std::string& f) { return f.empty(); });
  // Longest first: a secret that begins (or ends) with another is replaced whole before the
  // shorter one could leave its remainder behind. Equal lengths keep their given order.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> unique;
  for (std::string& f : forms) {
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));
  }
  SecretStarts starts(unique);
  forms_ = std::make_shared<const Forms>(Forms{std::move(unique), starts});
}

std::string Scrubber::scrub_lines(std::string text) const {
  if (!forms_) return text;
  CandidateSearch search(forms_->starts, text);
  std::size_t at = search.next(0);
  if (at == std::string::npos) return text;
  std::string out;
  std::size_t done = 0;  // text before this is in `out`
  while (at != std::string::npos) {
    // The line that holds `at` is scrubbed as a text of its own.
    std::size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1);
    begin = begin == std::string::npos || at == 0 ? 0 : begin + 1;
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (begin == 0 && end == text.size()) return scrub(std::move(text));  // no copy of it
    if (out.empty()) out.reserve(text.size());
    out.append(text, done, begin - done);
    out += scrub(text.substr(begin, end - begin));
    done = end;
    at = search.next(end);
  }
  out.append(text, done, std::string::npos);
  return out;
}

std::string Scrubber::scrub(std::string text) const {
  // Nearly every line holds no secret: one pass over it settles that, without a search per
  // secret.
  if (!forms_ || !forms_->starts.may_occur_in(text)) return text;
  for (const std::string& value : forms_->values) {
    if (value.size() <= text.size()) replace_all(value, text);
  }
  return text;
}

StreamScrubber::StreamScrubber(const Scrubber& scrubber) : lines_(scrubber) {
  if (lines_.forms_) kept_.resize(lines_.forms_->values.size());
}

std::string StreamScrubber::scrub(std::string text) {
  if (!lines_.forms_) return text;
  std::size_t from = 0;  // the first byte of `text` after the open line's end
  std::string out;
  if (open_) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string::npos) return scrub_open_line(std::move(text), false);
    out = scrub_open_line(text.substr(0, lf + 1), true);
    open_ = false;
    from = lf + 1;
  }
  // The complete lines, then the start of a line that goes on.
  const std::size_t last_lf = text.rfind('\n');
  const std::size_t lines_end = last_lf == std::string::npos || last_lf < from ? from : last_lf + 1;
  if (from == 0 && lines_end == text.size()) return lines_.scrub_lines(std::move(text));
  if (lines_end > from) out += lines_.scrub_lines(text.substr(from, lines_end - from));
  if (lines_end < text.size()) {
    open_ = true;
    out += scrub_open_line(text.substr(lines_end), false);
  }
  return out;
}

std::string StreamScrubber::scrub_open_line(std::string text, bool line_ends) {
  const Scrubber::Forms& forms = *lines_.forms_;
  // Nearly every stretch holds no secret, nor the start of one at its end: it passes at the
  // cost of one quick look, and nothing is kept back.
  const bool keeping =
      std::any_of(kept_.begin(), kept_.end(), [](const std::string& k) { return !k.empty(); });
  if (!keeping && CandidateSearch(forms.starts, text).next(0) == std::string::npos &&
      (line_ends || text.empty() || !forms.starts.may_begin_with(text.back()))) {
    return text;
  }
  for (std::size_t k = 0; k < forms.values.size(); ++k) {
    text = replace_in_stretch(forms.values[k], &kept_[k], std::move(text), line_ends);
  }
  return text;
}

}  // namespace quorvel::executor
