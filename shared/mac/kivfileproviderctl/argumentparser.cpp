/*
 * Turns command-line words into an Invocation by walking a tree of CommandSpec from the root. One
 * pass from left to right descends into subcommands and collects flags and positionals; the first
 * help or version request or error ends it. What can only be judged at the end, a missing flag of
 * the exclusive group or a missing positional, is checked after the pass. Nothing is printed here:
 * help, version and error texts are returned for the caller to write.
 */
#include "shared/mac/kivfileproviderctl/argumentparser.h"

#include <algorithm>
#include <sstream>

namespace kiv::ctl {

namespace {

// The path of commands reached so far. It points into the caller's tree and owns none of it. The
// chain must hold at least the root, since command() reads its last element unchecked.
struct Chosen {
  std::vector<const CommandSpec*> chain;  // root first
  std::string programName;

  const CommandSpec& command() const { return *chain.back(); }
  std::string commandLine() const {
    std::string line = programName;
    // Starts at 1 because programName stands in for the root's own name: "tool" with the chain
    // root, "remove" gives "tool remove".
    for (std::size_t i = 1; i < chain.size(); ++i) {
      line += " " + chain[i]->name;
    }
    return line;
  }
  bool isRoot() const { return chain.size() == 1; }
};

std::string groupUsage(const ExclusiveFlagGroup& group) {
  std::string text;
  for (const auto& flag : group.flags) {
    // The first flag gets no separator, so flags a and b give "--a | --b".
    text += (text.empty() ? "--" : " | --") + flag.name;
  }
  return text;
}

std::string usageLine(const Chosen& chosen) {
  const CommandSpec& command = chosen.command();
  std::string line = chosen.commandLine();
  // A command with subcommands takes no positionals of its own, so the line ends here.
  if (!command.subcommands.empty()) {
    return line + " <subcommand>";
  }
  if (command.group) {
    // No brackets, unlike the flags below: one flag of the group is required.
    line += " " + groupUsage(*command.group);
  }
  for (const auto& flag : command.flags) {
    line += " [--" + flag.name + "]";
  }
  for (const auto& positional : command.positionals) {
    line += " <" + positional.name + ">";
  }
  return line;
}

void entry(std::ostringstream& out, const std::string& left, const std::string& help) {
  constexpr std::size_t kColumn = 24;
  out << "  " << left;
  // The indent of 2 counts toward the column. 21 characters leave one space before the help; 22 or
  // more put the help on a line of its own. The test also keeps the subtraction below from
  // wrapping around.
  if (left.size() + 2 >= kColumn) {
    out << "\n" << std::string(kColumn, ' ');
  } else {
    out << std::string(kColumn - 2 - left.size(), ' ');
  }
  out << help << "\n";
}

std::string helpText(const Chosen& chosen) {
  const CommandSpec& command = chosen.command();
  std::ostringstream out;
  if (!command.abstract.empty()) {
    out << "OVERVIEW: " << command.abstract << "\n\n";
  }
  out << "USAGE: " << usageLine(chosen) << "\n";
  if (!command.positionals.empty()) {
    out << "\nARGUMENTS:\n";
    for (const auto& positional : command.positionals) {
      entry(out, "<" + positional.name + ">", positional.help);
    }
  }
  // Has no emptiness check, because the help entry is listed for every command.
  out << "\nOPTIONS:\n";
  if (command.group) {
    entry(out, groupUsage(*command.group), command.group->help);
  }
  for (const auto& flag : command.flags) {
    entry(out, "--" + flag.name, flag.help);
  }
  if (command.version) {
    entry(out, "--version", "Show the version.");
  }
  entry(out, "-h, --help", "Show help information.");
  if (!command.subcommands.empty()) {
    out << "\nSUBCOMMANDS:\n";
    for (const auto& sub : command.subcommands) {
      entry(out, sub.name, sub.abstract);
    }
    out << "\n  See '" << chosen.commandLine() << " help <subcommand>' for detailed help.\n";
  }
  return out.str();
}

// Shows the usage of the deepest command reached when the error was met, not the root's.
Invocation usageError(const Chosen& chosen, const std::string& message) {
  Invocation invocation;
  invocation.kind = Invocation::Kind::usageError;
  invocation.text = "Error: " + message + "\nUsage: " + usageLine(chosen) + "\n  See '" +
                    chosen.commandLine() + " --help' for more information.\n";
  return invocation;
}

Invocation help(const Chosen& chosen) {
  Invocation invocation;
  invocation.kind = Invocation::Kind::help;
  invocation.text = helpText(chosen);
  return invocation;
}

// Looks among the command's own flags first, then in its exclusive group. The result points into
// the spec; null means the command does not know the name.
const FlagSpec* findFlag(const CommandSpec& command, const std::string& name) {
  for (const auto& flag : command.flags) {
    if (flag.name == name) {
      return &flag;
    }
  }
  if (command.group) {
    for (const auto& flag : command.group->flags) {
      if (flag.name == name) {
        return &flag;
      }
    }
  }
  return nullptr;
}

}  // namespace

Invocation parse(const CommandSpec& root, const std::string& programName,
                 const std::vector<std::string>& args) {
  Chosen chosen{{&root}, programName};
  Invocation result;
  result.kind = Invocation::Kind::run;
  bool onlyPositionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Looked up again for each word, because a subcommand may have been entered by the previous
    // one.
    const CommandSpec& command = chosen.command();
    if (!onlyPositionals && word == "--") {
      onlyPositionals = true;
      continue;
    }
    // A lone "-" is an ordinary value. The size test also keeps front() from being called on an
    // empty word.
    if (!onlyPositionals && word.size() > 1 && word.front() == '-') {
      // Help wins over anything still missing or wrong later in the line, but an error in an
      // earlier word has already returned.
      if (word == "-h" || word == "--help") {
        return help(chosen);
      }
      if (word == "--version" && command.version) {
        Invocation version;
        version.kind = Invocation::Kind::version;
        version.text = *command.version + "\n";
        return version;
      }
      // Stays empty for single-dash words such as "-x", which the test below then reports as
      // unknown.
      const std::string name = word.rfind("--", 0) == 0 ? word.substr(2) : std::string();
      const auto equals = name.find('=');
      // For "--a=1" the part before '=' is "a"; if that is a known flag, the message can be
      // precise. Otherwise the whole word is reported as unknown.
      if (!name.empty() && equals != std::string::npos && findFlag(command, name.substr(0, equals))) {
        return usageError(chosen, "The flag '--" + name.substr(0, equals) + "' does not take a value.");
      }
      if (name.empty() || !findFlag(command, name)) {
        return usageError(chosen, "Unknown option '" + word + "'");
      }
      result.flags.insert(name);
      continue;
    }
    if (!command.subcommands.empty()) {
      // "help <subcommand>" asks for that command's help.
      if (word == "help" && !onlyPositionals) {
        // Follows the remaining words down a copy of the path: "help a b" describes b below a, and
        // "help" alone the current command. Every later word is read as a subcommand name, even
        // one that starts with a dash.
        Chosen asked = chosen;
        for (std::size_t j = i + 1; j < args.size(); ++j) {
          const auto& subs = asked.command().subcommands;
          const auto found =
              std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s.name == args[j]; });
          if (found == subs.end()) {
            return usageError(asked, "Unknown subcommand '" + args[j] + "'");
          }
          asked.chain.push_back(&*found);
        }
        return help(asked);
      }
      const auto found = std::find_if(command.subcommands.begin(), command.subcommands.end(),
                                      [&](const CommandSpec& sub) { return sub.name == word; });
      if (found == command.subcommands.end()) {
        return usageError(chosen, "Unexpected argument '" + word + "'");
      }
      // Flags collected so far belong to the parent command. Carried along, they would be taken
      // for the subcommand's, which may not know them.
      if (!result.flags.empty()) {
        return usageError(chosen, "Unknown option '--" + *result.flags.begin() + "'");
      }
      chosen.chain.push_back(&*found);
      // The root is not recorded, so an empty command list means the root itself.
      result.command.push_back(found->name);
      continue;
    }
    // Checked before the empty value, whose message uses the count as an index into the specs.
    if (result.positionals.size() >= command.positionals.size()) {
      return usageError(chosen, "Unexpected argument '" + word + "'");
    }
    // An empty value names nothing (as a path it would name the current folder).
    if (word.empty()) {
      return usageError(chosen, "The value '' is invalid for '<" +
                                    command.positionals[result.positionals.size()].name + ">'");
    }
    result.positionals.push_back(word);
  }

  const CommandSpec& command = chosen.command();
  // The words ended before reaching a command that can run, so the user gets the list of choices
  // and not an error.
  if (!command.subcommands.empty()) {
    return help(chosen);
  }
  if (command.group) {
    // Filled in the order of the spec, so the message names the same pair whichever flag was typed
    // first.
    std::vector<std::string> given;
    for (const auto& flag : command.group->flags) {
      if (result.flags.count(flag.name) != 0) {
        given.push_back(flag.name);
      }
    }
    if (given.empty()) {
      return usageError(chosen, "Missing expected argument '" + groupUsage(*command.group) + "'");
    }
    if (given.size() > 1) {
      return usageError(chosen, "Value to be set with flag '--" + given[1] +
                                    "' had already been set with flag '--" + given[0] + "'");
    }
  }
  // The count is also the index of the first one missing: with one of two given, the message names
  // the second.
  if (result.positionals.size() < command.positionals.size()) {
    return usageError(
        chosen, "Missing expected argument '<" + command.positionals[result.positionals.size()].name + ">'");
  }
  return result;
}

}  // namespace kiv::ctl
