// Temporary bodies for the actions that are not written yet, so the command tree can bind
// them; each one goes away as its real action lands.
#include <cstdio>

#include "cli/actions.h"

namespace quorvel::commands {
namespace {
void not_built(const char* what) { std::fprintf(stderr, "quorvel: %s is not built yet\n", what); }
}  // namespace

void repo_list(bool, const OptText&) { not_built("repo list"); }
void repo_create(bool, const OptText&, const std::string&, const OptText&, const OptText&) {
  not_built("repo create");
}
void changes_list(bool, const OptText&) { not_built("changes"); }
void open_change(bool, const OptText&, const std::string&) { not_built("open"); }
void change_show(bool, const OptText&, const std::string&) { not_built("change"); }
void diff_show(bool, const OptText&, const std::string&) { not_built("diff"); }
std::string map_review_state(const std::string& state) { return state; }
void review_state_of_arg(bool, const OptText&, const std::string&, const std::string&) {
  not_built("review");
}
void review_submit(bool, const OptText&, const std::string&, const std::string&) {
  not_built("review");
}
void comment_submit(bool, const OptText&, const std::string&, const std::string&) {
  not_built("comment");
}
void issues_list(bool, const OptText&, const OptText&, const OptText&) { not_built("issues list"); }
void issues_show(bool, const OptText&, const std::string&) { not_built("issues show"); }
void issues_create(bool, const OptText&, const OptText&, const std::string&, const OptText&,
                   const OptText&, std::optional<std::int64_t>, const OptText&) {
  not_built("issues create");
}
void issues_close(bool, const OptText&, const std::string&) { not_built("issues close"); }
void issues_reopen(bool, const OptText&, const std::string&) { not_built("issues reopen"); }
void issues_reply(bool, const OptText&, const std::string&, const std::string&) {
  not_built("issues reply");
}
void issues_tag(bool, const OptText&, const std::string&, const std::string&) {
  not_built("issues tag");
}
void issues_untag(bool, const OptText&, const std::string&, const std::string&) {
  not_built("issues untag");
}
void merge_enqueue(bool, const OptText&, const std::string&, const OptText&) {
  not_built("merge enqueue");
}
void merge_dequeue(bool, const OptText&, const std::string&, const OptText&) {
  not_built("merge dequeue");
}
void merge_status(bool, const OptText&) { not_built("merge status"); }
void ci_status(bool, const OptText&) { not_built("ci status"); }
void ci_show(bool, const OptText&, const std::string&) { not_built("ci show"); }
void describe(bool) { not_built("describe"); }
void push_hint() { not_built("push"); }

}  // namespace quorvel::commands
