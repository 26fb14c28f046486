// A small command-line parser for a tree of commands: nested subcommands, Boolean flags with long
// names, groups of flags of which exactly one must be given, required positional values, help and
// version flags, and usage errors, which a tool reports with kExitUsage.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::ctl {

// Exit status of a usage error.
inline constexpr int kExitUsage = 64;

struct FlagSpec {
  std::string name;  // the long name without its dashes: "preserve-content"
  std::string help;
};

// Exactly one of the flags must be given.
struct ExclusiveFlagGroup {
  std::vector<FlagSpec> flags;
  std::string help;
};

struct PositionalSpec {
  std::string name;  // as usage shows it: "domain-name" becomes <domain-name>
  std::string help;
};

// A command that has subcommands runs nothing of its own: without one it shows its help.
struct CommandSpec {
  std::string name;  // empty for the root, which the program's name stands for
  std::string abstract;
  std::optional<std::string> version;  // the root's --version answer
  std::vector<CommandSpec> subcommands;
  std::vector<FlagSpec> flags;
  std::optional<ExclusiveFlagGroup> group;
  std::vector<PositionalSpec> positionals;  // each required and not empty, in this order
};

struct Invocation {
  enum class Kind {
    run,         // `command` with its values
    help,        // `text` is the help, for standard output
    version,     // `text` is the version, for standard output
    usageError,  // `text` is the error and usage, for standard error
  };
  Kind kind = Kind::usageError;
  // The names from the root down to the chosen command ({"domain", "remove"}).
  std::vector<std::string> command;
  std::set<std::string> flags;  // the long names given
  std::vector<std::string> positionals;
  std::string text;
};

// Flags may come before or after the positional values; "--" makes every later word a positional
// value. `args` are the words after the program's name.
Invocation parse(const CommandSpec& root, const std::string& programName,
                 const std::vector<std::string>& args);

}  // namespace kiv::ctl
