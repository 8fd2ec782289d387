// The text renderings of the forge's answers, through the real binary: expected shapes,
// empty lists, wrong shapes (shown as pretty JSON), elements that are not objects, long
// values (widths count bytes and grow; only issue titles and change ids are cut), and
// listings long enough to be written in many pieces.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/render.h"

#include "tests/cli/actions_env.h"

namespace quorvel::clitest {
namespace {

std::string sp(std::size_t n) { return std::string(n, ' '); }

struct Command {
  std::vector<std::string> args;
  std::string method, path;
};

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> m = {
      {"repo list", {{"repo", "list", "ns"}, "GET", "/api/v1/ns"}},
      {"changes", {{"changes", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/changes"}},
      {"change", {{"change", "--repo", "ns/r", "kx"}, "GET", "/api/v1/ns/r/change/kx"}},
      {"diff", {{"diff", "--repo", "ns/r", "kx"}, "GET", "/api/v1/ns/r/change/kx/diff"}},
      {"review",
       {{"review", "--repo", "ns/r", "kx", "approve"}, "POST", "/api/v1/ns/r/change/kx/review"}},
      {"issues list", {{"issues", "list", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/issues"}},
      {"issues list closed",
       {{"issues", "list", "--repo", "ns/r", "-s", "w\xc3\xa9ird"}, "GET", "/api/v1/ns/r/issues"}},
      {"issues show",
       {{"issues", "show", "--repo", "ns/r", "42"}, "GET", "/api/v1/ns/r/issues/42"}},
      {"merge status", {{"merge", "status", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/queue"}},
      {"ci status", {{"ci", "status", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/ci"}},
      {"ci show", {{"ci", "show", "--repo", "ns/r", "9"}, "GET", "/api/v1/ns/r/ci/9"}},
  };
  return m;
}

struct RenderCase {
  std::string command;
  std::string answer;              // body of the 200 answer
  std::optional<std::string> out;  // none: the answer as pretty JSON
};

const std::string kTitle40(40, 't');
// 36 ASCII bytes, a two-byte character, then more: the cut at 37 bytes splits the character.
const std::string kTitle41 = std::string(36, 'a') + "\xc3\xa9zzz";
const std::string kEmptyChange = "Change:  \nCommit:  \nAuthor:   <>\nStatus:  \n\n\n";

const RenderCase kCases[] = {
    // repo list: the name column is 30 bytes and grows; missing or null texts print empty.
    {"repo list",
     R"([{"name":"app","visibility":"public","description":"Main app"},)"
     R"({"name":"a-very-long-repository-name-35bytes","visibility":"private","description":null},)"
     R"({"visibility":"x"},7])",
     "app" + sp(27) + "  public  Main app\n" + "a-very-long-repository-name-35bytes  private  \n" +
         sp(30) + "  x  \n" + sp(30) + "    \n"},
    {"repo list", "[]", ""},
    {"repo list", R"({"repos":[]})", std::nullopt},

    // changes: an id that is not an integer shows 0; long texts push the columns right.
    {"changes",
     R"([{"id":12,"status":"open","root_change_id":"kxqrstuv","change_count":3,)"
     R"("target_bookmark":"main"},{"id":"9","status":"ready_for_review",)"
     R"("root_change_id":"abcdefghijklmnopqrs","change_count":1.0,"target_bookmark":null},[]])",
     "#12      open" + sp(8) + "  kxqrstuv" + sp(8) + "  3 changes  main\n" +
         "#0       ready_for_review  abcdefghijklmnopqrs  0 changes  \n" + "#0       " + sp(12) +
         "  " + sp(16) + "  0 changes  \n"},
    {"changes", "[]", ""},
    {"changes", R"({"id":1})", std::nullopt},

    // change: every section, elements that are not objects, issue locations.
    {"change",
     R"({"change_id":"kx1","commit_id":"c0ffee","author":"Ann","email":"ann@x",)"
     R"("graph_status":"open","description":"Fix it\n\nMore text",)"
     R"("reviews":[{"reviewer":"bob","state":"approved"},"junk"],)"
     R"("issues":[{"id":3,"state":"open","file_path":"a.cc","line":7,"author":"cy","title":"Bug"},)"
     R"({"id":12345,"state":"closed","author":"dee","title":"T"},)"
     R"({"id":4,"state":"open","file_path":"b.cc","author":"e","title":"No line"}],)"
     R"("comments":[{"created_at":"2024-01-01T00:00:00Z","author":"fay","body":"hi"}]})",
     "Change:  kx1\nCommit:  c0ffee\nAuthor:  Ann <ann@x>\nStatus:  open\n\nFix it\n\nMore text\n"
     "\nReviews:\n  bob: approved\n  : \n"
     "\nIssues:\n  #3    [open] a.cc:7 cy: Bug\n  #12345 [closed] dee: T\n"
     "  #4    [open] b.cc:0 e: No line\n"
     "\nComments (legacy):\n  [2024-01-01T00:00:00Z] fay: hi\n"},
    // Empty or wrong-kind sections are left out; the first "reviews" counts.
    {"change",
     R"({"change_id":"k","reviews":[],"reviews":[{"reviewer":"x"}],"issues":"x","comments":null})",
     "Change:  k\nCommit:  \nAuthor:   <>\nStatus:  \n\n\n"},
    {"change", "[1,2]", kEmptyChange},
    {"change", "not json at all", kEmptyChange},

    // diff: null and missing paths, hunks without counts, line kinds, skipped elements.
    {"diff",
     R"({"files":[{"old_path":null,"new_path":"new.txt","hunks":[{"old_start":0,"old_count":0,)"
     R"("new_start":1,"new_count":2,"lines":[{"type":"added","text":"one"},)"
     R"({"type":"added","text":"two\n"}]}]},)"
     R"({"old_path":"gone.txt","new_path":"gone.txt","hunks":[{"lines":[{"type":"removed",)"
     R"("text":"x"},{"type":"context","text":"y"},{"text":"z"},"bare",{"type":"Added","text":"w"}]},)"
     R"("notahunk",{"old_start":1.5,"old_count":1,"new_start":2,"new_count":1}]},)"
     R"({"new_path":null},"notafile"]})",
     "--- /dev/null\n+++ new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n\n"
     "--- gone.txt\n+++ gone.txt\n@@ -0,0 +0,0 @@\n-x\n y\n z\n w\n@@ -0,1 +2,1 @@\n"
     "--- \n+++ /dev/null\n"
     "--- \n+++ \n"},
    {"diff", R"({"files":[]})", ""},
    {"diff", R"([{"old_path":"a"}])", std::nullopt},
    {"diff", R"({"files":{"a":1}})", std::nullopt},

    // review and the other confirmations: the message alone, else the answer as JSON.
    {"review", R"({"message":"Review submitted","id":3})", "Review submitted\n"},
    {"review", R"({"message":null,"message":"later"})", std::nullopt},
    {"review", "", "\"\"\n"},

    // issues list: title column exactly 40 bytes, cut at 41; change id cut to 12 bytes;
    // widths count bytes, not characters.
    {"issues list",
     R"({"issues":[{"id":1,"state":"open","title":")" + kTitle40 +
         R"(","author":"ann","change_id":"abcdefghijkl","tags":["bug","ui"]},)"
         R"({"id":23456,"state":"closed","title":")" +
         kTitle41 +
         R"(","author":"bob","change_id":"abcdefghijklm","tags":[1,2]},)"
         R"({"id":3,"state":"\u00e9","title":"t","author":"cy","tags":[1,"x",null]},5]})",
     "#1     open    " + kTitle40 + "  ann on abcdefghijkl [bug, ui]\n" + "#23456  closed  " +
         std::string(36, 'a') + "\xc3..." + "  bob on abcdefghijkl\n" + "#3     \xc3\xa9      t" +
         sp(39) + "  cy [x]\n" + "#0     " + sp(6) + "  " + sp(40) + "  \n"},
    // A byte that is not UTF-8 (a Latin-1 letter) costs only itself, not the whole answer.
    {"issues list",
     "{\"issues\":[{\"id\":9,\"state\":\"open\",\"title\":\"caf\xe9\",\"author\":\"ann\"}]}",
     "#9     open    caf\xef\xbf\xbd" + sp(34) + "  ann\n"},
    {"issues list", R"({"issues":[]})", "No open issues\n"},
    {"issues list closed", R"({"issues":[]})", "No w\xc3\xa9ird issues\n"},
    {"issues list", "[]", std::nullopt},
    {"issues list", R"({"message":"x","issues":{"a":1}})", std::nullopt},

    // issues show: optional lines only with content, replies counted with non-objects.
    {"issues show",
     R"({"issue":{"id":42,"title":"Crash on start","state":"open","author":"ann",)"
     R"("created_at":"2024-05-01T10:00:00Z","change_id":"kxqrstuvwxyzabcd",)"
     R"("file_path":"src/main.cc","line":17,"tags":["bug",3,"p1"],"body":"It crashes.\nAlways."},)"
     R"("replies":[{"created_at":"t1","author":"bob","body":"seen"},"junk",{"author":"cy"}]})",
     "#42  Crash on start\nState:   open\nAuthor:  ann\nCreated: 2024-05-01T10:00:00Z\n"
     "Change:  kxqrstuvwxyzabcd\nFile:    src/main.cc:17\nTags:    bug, p1\n\n"
     "It crashes.\nAlways.\n\nReplies (3):\n  [t1] bob: seen\n  [] : \n  [] cy: \n"},
    {"issues show", R"({"issue":{"id":7,"title":"x","file_path":"f","replies":[1]},"replies":[]})",
     "#7  x\nState:   \nAuthor:  \nCreated: \nFile:    f:0\n\n\n"},
    {"issues show", R"({"issue":{"line":9,"tags":[]},"replies":"none"})",
     "#0  \nState:   \nAuthor:  \nCreated: \n\n\n"},
    {"issues show", R"({"issue":[1],"replies":[{"author":"a"}]})", std::nullopt},
    {"issues show", R"({"message":"gone"})", std::nullopt},

    // merge status: the change column is 12 bytes and grows.
    {"merge status",
     R"([{"id":1,"graph_id":7,"change_id":"abc","state":"queued","enqueued_by":"ann",)"
     R"("priority":5},{"id":22222,"graph_id":33333,"change_id":"abcdefghijklmnop",)"
     R"("state":"merging","enqueued_by":"bob"},null])",
     "#1     graph=7     change=abc" + sp(9) + "  queued  by ann\n" +
         "#22222  graph=33333  change=abcdefghijklmnop  merging  by bob\n" +
         "#0     graph=0     change=" + sp(12) + "    by \n"},
    {"merge status", "[]", "Merge queue is empty\n"},
    {"merge status", R"({"queue":[]})", std::nullopt},

    // ci status: "cancelled" widens the 8-byte status column by one.
    {"ci status",
     R"([{"id":5,"status":"passed","trigger":"push","graph_id":7,"commit_id":"c0ffee12",)"
     R"("started_at":"x"},{"id":6,"status":"cancelled","trigger":"merge_queue","graph_id":7,)"
     R"("commit_id":"d"},"x"])",
     "#5     passed    push" + sp(8) + "  graph=7     c0ffee12\n" +
         "#6     cancelled  merge_queue   graph=7     d\n" + "#0     " + sp(8) + "  " + sp(12) +
         "  graph=0     \n"},
    {"ci status", "[]", "No CI runs\n"},
    {"ci status", R"("runs")", std::nullopt},

    // ci show has no printer of its own: a run has no message and shows as JSON.
    {"ci show", R"({"id":9,"status":"passed","jobs":[]})", std::nullopt},
    {"ci show", R"({"message":"queued"})", "queued\n"},
};

TEST(ActionRender, AnswersPrintAsText) {
  ForgeEnv env;
  for (const RenderCase& c : kCases) {
    SCOPED_TRACE(c.command + " <- " + c.answer);
    const Command& cmd = commands().at(c.command);
    env.answer(cmd.method, cmd.path, 200, c.answer);
    RunResult r = env.run(cmd.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out.value_or(pretty(c.answer)));
  }
  EXPECT_EQ(env.requests().size(), std::size(kCases));
}

// Control characters that a forge user can put in any text of an answer (a clipboard write,
// a screen clear, a carriage return, DEL, the C1 CSI), as JSON writes them in the answer and as
// text output shows them: 21 bytes shown in 30, which widths count.
const std::string kControls = R"(\u001b]52;c;aGk=\u0007\u001b[2J\r\u007f\u009bx)";
const std::string kShown = "^[]52;c;aGk=^G^[[2J^M^?\\u009bx";
// An answer shown whole: JSON's own escapes stay, DEL and C1 become visible as well.
const std::string kShownInJson = R"(\u001B]52;c;aGk=\u0007\u001B[2J\r^?\u009bx)";

std::string with_controls(std::string text) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, kControls);
  return text;
}

// Every printer shows each control character of the answer in a visible form and nothing else
// changed; --json prints the answer exactly as before.
TEST(ActionRender, ControlCharactersOfAnswersShowVisibly) {
  const std::string S = kShown;
  // A text that spans many of the slices an Out makes visible at once, its five-byte units
  // parted at every offset by one slice or another.
  std::string units;
  std::string units_shown;
  for (int i = 0; i < 20000; ++i) {
    units += "\\u009b\\u00e9!";
    units_shown += "\\u009b\xc3\xa9!";
  }
  const RenderCase cases[] = {
      {"repo list",
       R"([{"name":"@","visibility":"@","description":"@"},{"name":"\u009b","visibility":"v"}])",
       S + "  " + S + "  " + S + "\n" + "\\u009b" + sp(24) + "  v  \n"},
      {"changes",
       R"([{"id":1,"status":"@","root_change_id":"@","change_count":2,"target_bookmark":"@"}])",
       "#1       " + S + "  " + S + "  2 changes  " + S + "\n"},
      {"changes", R"({"id":"@"})", "{\n  \"id\": \"" + kShownInJson + "\"\n}\n"},
      {"change",
       R"({"change_id":"@","commit_id":"@","author":"@","email":"@","graph_status":"@",)"
       R"("description":"@\n\n\tbody","reviews":[{"reviewer":"@","state":"@"}],)"
       R"("issues":[{"id":3,"state":"@","file_path":"@","line":7,"author":"@","title":"@"}],)"
       R"("comments":[{"created_at":"@","author":"@","body":"@"}]})",
       "Change:  " + S + "\nCommit:  " + S + "\nAuthor:  " + S + " <" + S + ">\nStatus:  " + S +
           "\n\n" + S + "\n\n\tbody\n" + "\nReviews:\n  " + S + ": " + S + "\n" +
           "\nIssues:\n  #3    [" + S + "] " + S + ":7 " + S + ": " + S + "\n" +
           "\nComments (legacy):\n  [" + S + "] " + S + ": " + S + "\n"},
      {"diff",
       R"({"files":[{"old_path":"@","new_path":"@","hunks":[{"old_start":1,"old_count":1,)"
       R"("new_start":1,"new_count":2,"lines":[{"type":"added","text":"@"},)"
       R"({"type":"context","text":")" +
           units + R"("}]}]}]})",
       "--- " + S + "\n+++ " + S + "\n@@ -1,1 +1,2 @@\n+" + S + "\n " + units_shown + "\n"},
      {"issues list",
       R"({"issues":[{"id":1,"state":"@","title":"@","author":"@","change_id":"@",)"
       R"("tags":["@","ok"]}]})",
       "#1     " + S + "  " + S + sp(10) + "  " + S + " on ^[]52;c;aGk=^G [" + S + ", ok]\n"},
      {"issues show",
       R"({"issue":{"id":4,"title":"@","state":"@","author":"@","created_at":"@",)"
       R"("change_id":"@","file_path":"@","line":2,"tags":["@"],"body":"@"},)"
       R"("replies":[{"created_at":"@","author":"@","body":"@"}]})",
       "#4  " + S + "\nState:   " + S + "\nAuthor:  " + S + "\nCreated: " + S + "\nChange:  " + S +
           "\nFile:    " + S + ":2\nTags:    " + S + "\n\n" + S + "\n\nReplies (1):\n  [" + S +
           "] " + S + ": " + S + "\n"},
      {"merge status", R"([{"id":1,"graph_id":2,"change_id":"@","state":"@","enqueued_by":"@"}])",
       "#1     graph=2     change=" + S + "  " + S + "  by " + S + "\n"},
      {"ci status", R"([{"id":1,"status":"@","trigger":"@","graph_id":2,"commit_id":"@"}])",
       "#1     " + S + "  " + S + "  graph=2     " + S + "\n"},
      {"review", R"({"message":"@"})", S + "\n"},
      {"ci show", R"({"id":9,"status":"@"})",
       "{\n  \"id\": 9,\n  \"status\": \"" + kShownInJson + "\"\n}\n"},
  };
  ForgeEnv env;
  for (const RenderCase& c : cases) {
    const std::string answer = with_controls(c.answer);
    SCOPED_TRACE(c.command + " <- " + answer.substr(0, 300));
    const Command& cmd = commands().at(c.command);
    env.answer(cmd.method, cmd.path, 200, answer);
    RunResult r = env.run(cmd.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == *c.out) << r.out.substr(0, 2000);
    std::vector<std::string> json_args = cmd.args;
    json_args.push_back("--json");
    r = env.run(json_args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == pretty(answer)) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("\x7f\xc2\x9bx"), std::string::npos);
  }
}

// A listing goes out in pieces as it is made: the whole must be the renderings of its
// elements, each listed alone, in order. The listing spans many pieces of small lines, with
// one value longer than a piece in the middle.
TEST(ActionRender, LongListingsAreTheirElementsInOrder) {
  struct Listing {
    std::string command;
    std::string before, after;  // around the elements in the answer
    std::string element;        // "@" stands for a text that varies
  };
  const Listing listings[] = {
      {"repo list", "[", "]", R"({"name":"@","visibility":"public","description":"@ d"})"},
      {"changes", "[", "]",
       R"({"id":12,"status":"open","root_change_id":"@","change_count":3,"target_bookmark":"m"})"},
      {"issues list", R"({"issues":[)", "]}",
       R"({"id":1,"state":"open","title":"@","author":"ann","change_id":"@","tags":["@","b"]})"},
      {"merge status", "[", "]",
       R"({"id":1,"graph_id":7,"change_id":"@","state":"queued","enqueued_by":"ann"})"},
      {"ci status", "[", "]",
       R"({"id":5,"status":"@","trigger":"push","graph_id":7,"commit_id":"c0ffee"})"},
      {"diff", R"({"files":[)", "]}",
       R"({"old_path":"a","new_path":"@","hunks":[{"old_start":1,"old_count":1,"new_start":1,)"
       R"("new_count":2,"lines":[{"type":"added","text":"@"},{"type":"removed","text":"x"}]}]})"},
  };
  const std::string texts[] = {"", "short",
                               "na\xc3\xafve \\\"quoted\\\" and longer than forty bytes",
                               std::string(render::Out::kPiece + 100, 'L')};
  ForgeEnv env;
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.command);
    std::vector<std::string> elements;
    for (const std::string& text : texts) {
      std::string e = l.element;
      for (std::size_t at; (at = e.find('@')) != std::string::npos;) e.replace(at, 1, text);
      elements.push_back(e);
    }
    elements.push_back("7");  // not an object
    const Command& cmd = commands().at(l.command);
    std::vector<std::string> alone;
    for (const std::string& e : elements) {
      env.answer(cmd.method, cmd.path, 200, l.before + e + l.after);
      alone.push_back(env.run(cmd.args).out);
    }
    // 4,001 elements: the small ones in turn, the long one once, in the middle.
    const std::size_t small[] = {0, 1, 2, 4};
    std::string answer = l.before, want;
    for (std::size_t i = 0; i <= 4000; ++i) {
      std::size_t k = i == 2000 ? 3 : small[i % 4];
      answer += (i == 0 ? "" : ",") + elements[k];
      want += alone[k];
    }
    env.answer(cmd.method, cmd.path, 200, answer + l.after);
    RunResult r = env.run(cmd.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GT(want.size(), 4 * render::Out::kPiece);
    EXPECT_TRUE(r.out == want) << "got " << r.out.size() << " bytes, want " << want.size();
  }
}

}  // namespace
}  // namespace quorvel::clitest
