// `describe` and `push`: the two commands that work without a server, a configuration file
// or a jj working copy. What `describe` prints comes from the command tree.
#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/actions.h"
#include "cli/commands.h"
#include "cli/render.h"
#include "cli/tree.h"
#include "common/protocol.h"

namespace quorvel::commands {
namespace {

// A command: the words that name it ("issues list") and what describe says of it.
struct Named {
  std::string words;
  Described described;
};

// Every command below `node`, in describe's order: siblings by their place, then as in the
// tree.
void collect(const Node& node, const std::string& words, std::vector<Named>& out) {
  std::vector<const Node*> children;
  children.reserve(node.children.size());
  for (const Node& child : node.children) children.push_back(&child);
  std::stable_sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    return a->describe_place < b->describe_place;
  });
  for (const Node* child : children) {
    std::string child_words = words.empty() ? child->name : words + ' ' + child->name;
    if (child->action) {
      out.push_back({std::move(child_words), child->described ? child->described() : Described{}});
    } else {
      collect(*child, child_words, out);
    }
  }
}

std::vector<Named> described_commands() {
  std::vector<Named> out;
  collect(main_cmd(), "", out);
  return out;
}

// The manifest of the commands offered to tools.
protocol::tool_manifest cli_manifest() {
  protocol::tool_manifest manifest{main_cmd().name, version, {}};
  for (const Named& c : described_commands()) {
    const auto& tool = c.described.tool;
    if (!tool) continue;
    protocol::tool_command entry{
        c.words, std::string(tool->summary), {}, std::string(tool->returns)};
    for (const ToolParam& p : tool->params) {
      entry.params.push_back({std::string(p.name), "string", p.required, std::string(p.doc)});
    }
    manifest.commands.push_back(std::move(entry));
  }
  return manifest;
}

// Each line holds the command's words and usage padded to 24 columns, at least two blanks,
// then the summary.
std::string describe_text() {
  constexpr std::size_t kColumn = 24;
  std::string out = fmt::format("{} {} \u2014 a personal code forge for jj\n\nCommands:\n",
                                main_cmd().name, version);
  for (const Named& c : described_commands()) {
    const auto& listing = c.described.listing;
    if (!listing) continue;
    std::string head = c.words;
    if (!listing->usage.empty()) (head += ' ') += listing->usage;
    out += "  ";
    out += head;
    out.append(std::max(kColumn, head.size() + 2) - head.size(), ' ');
    out += listing->summary;
    out += '\n';
  }
  return out;
}

std::string describe_json() {
  return render::pretty(protocol::tool_manifest_to_json(cli_manifest()));
}

std::string push_hint_text() {
  return "Use 'jj git push' with a quorvel:// remote.\n"
         "The forge hook will automatically create change graphs.\n";
}

}  // namespace

void describe(bool json) { render::write(json ? describe_json() : describe_text()); }

void push_hint() { render::write(push_hint_text()); }

}  // namespace quorvel::commands
