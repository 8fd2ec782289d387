/*
 * Installs a fake jj as a shell script whose answers are kept in files beside it. The script
 * appends each call's arguments to jj-calls.log and picks an answer file from its first three
 * arguments. It prints that file, then a warning on stderr, and exits with the configured status.
 * A missing answer file makes the call fail with exit 1 instead. fake_jj_calls reads the log back.
 */
#include "tests/support/fake_jj.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/subprocess.h"

namespace quorvel::testing {
namespace {

// Answer files are read with cat, so any bytes (no line feed at the end, CR, blanks) work.
void answer(const std::string& dir, const std::string& name,
            const std::optional<std::string>& text) {
  std::string path = dir + "/" + name;
  if (text) {
    write_file(path, *text);
  } else {
    // A nullopt answer deletes any file left by an earlier install in the same directory, so that
    // call now fails.
    std::remove(path.c_str());
  }
}

}  // namespace

std::string install_fake_jj(const std::string& dir, const FakeJjOptions& options) {
  answer(dir, "jj-log.out", options.change_output);
  answer(dir, "jj-remotes.out", options.remotes_output);
  std::string script =
      "#!/bin/sh\n"
      "here=$(dirname \"$0\")\n"
      "echo \"$*\" >> \"$here/jj-calls.log\"\n"
      "case \"$1 $2 $3\" in\n"
      "  'log '*) out=\"$here/jj-log.out\" ;;\n"
      "  'git remote list') out=\"$here/jj-remotes.out\" ;;\n"
      "  *) echo \"jj: unexpected arguments: $*\" >&2; exit 2 ;;\n"
      "esac\n"
      "if [ ! -f \"$out\" ]; then echo 'Error: There is no jj repo in \".\"' >&2; exit 1; fi\n"
      "cat \"$out\"\n"
      "echo 'jj: some warning on stderr' >&2\n"
      "exit " +
      std::to_string(options.exit_code) + "\n";
  std::string path = dir + "/jj";
  write_file(path, script);
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
  const char* old = std::getenv("PATH");
  return dir + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

std::string fake_jj_calls(const std::string& dir) { return read_file(dir + "/jj-calls.log"); }

}  // namespace quorvel::testing
