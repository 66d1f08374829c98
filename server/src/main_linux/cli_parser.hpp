// A small declarative command-line parser: commands with options, positionals and subcommands,
// help rendering, usage errors. It exists because the program's command line needs exact
// behaviours (short vs long help, refused repeats, lists up to the next hyphen, optional values,
// comma lists, environment fallbacks whose values help never shows) that general parsers do not
// give by default.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::cli {

// Checks one value; returns the reason when it is refused.
using Validator = std::function<std::optional<std::string>(std::string_view)>;

enum class Kind : std::uint8_t {
  Flag,           // no value
  Value,          // exactly one value, given once
  OptionalValue,  // zero or one value, given once; alone it takes `missing_value`
  Multi,          // one or more values up to the next hyphen, repeatable
  Repeated,       // one value per occurrence, repeatable
  Delimited,      // one value per occurrence split at commas, repeatable
};

struct PossibleValue {
  std::string name;
  std::string help;
};

struct Arg {
  std::string id;
  std::string long_name;  // empty for a positional
  char short_name = 0;
  std::string value_name;
  Kind kind = Kind::Value;
  bool is_required = false;
  std::vector<std::string> defaults;
  std::string missing_value;
  std::string env;
  std::string help_text;
  std::string long_help_text;
  std::vector<PossibleValue> possible;
  Validator validate;
  std::vector<std::string> conflicts;
  std::vector<std::string> requires_ids;
  std::vector<std::string> required_unless;  // ids whose presence lifts `is_required`
  std::string refused_tip;                     // a line shown under a refused value

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return kind != Kind::Flag; }

  Arg& short_flag(char c) { short_name = c; return *this; }
  Arg& long_flag(std::string n) { long_name = std::move(n); return *this; }
  Arg& value(std::string n) { value_name = std::move(n); return *this; }
  Arg& kind_of(Kind k) { kind = k; return *this; }
  Arg& required() { is_required = true; return *this; }
  Arg& def(std::string d) { defaults = {std::move(d)}; return *this; }
  Arg& defs(std::vector<std::string> d) { defaults = std::move(d); return *this; }
  Arg& optional_value(std::string when_alone) { kind = Kind::OptionalValue; missing_value = std::move(when_alone); return *this; }
  Arg& env_var(std::string e) { env = std::move(e); return *this; }
  Arg& help(std::string h) { help_text = std::move(h); return *this; }
  Arg& long_help(std::string h) { long_help_text = std::move(h); return *this; }
  Arg& values(std::vector<PossibleValue> v) { possible = std::move(v); return *this; }
  Arg& check(Validator v) { validate = std::move(v); return *this; }
  Arg& conflicts_with(std::vector<std::string> ids) { conflicts.insert(conflicts.end(), ids.begin(), ids.end()); return *this; }
  Arg& requires_arg(std::string id) { requires_ids.push_back(std::move(id)); return *this; }
  Arg& required_unless_present(std::string id) { required_unless.push_back(std::move(id)); return *this; }
  Arg& tip_when_refused(std::string t) { refused_tip = std::move(t); return *this; }
};

struct Command {
  std::string name;
  std::string about_text;
  std::string long_about_text;
  std::string version;  // root only: enables -V/--version
  std::list<Arg> args;
  std::list<Command> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;
  // Once one of this command's options is seen, its subcommands are no longer recognised.
  bool args_conflict_with_subcommands = false;
  std::vector<std::string> groups;  // reserved names; no rule refers to them

  explicit Command(std::string n = {}) : name(std::move(n)) {}
  Command& about(std::string a) { about_text = std::move(a); return *this; }
  Command& long_about(std::string a) { long_about_text = std::move(a); return *this; }
  Command& require_subcommand() { subcommand_required = true; help_when_empty = true; return *this; }
  Command& group(std::string g) { groups.push_back(std::move(g)); return *this; }

  // An option `--<id with hyphens>` with value name <ID IN UPPER CASE>.
  Arg& opt(std::string id);
  Arg& flag(std::string id);
  Arg& positional(std::string id);
  Command& sub(std::string name);

  const Arg* find_arg(std::string_view id) const;
  const Command* find_sub(std::string_view name) const;
  Command* find_sub(std::string_view name);
};

enum class Source : std::uint8_t { Default, Env, CommandLine };

struct ArgValues {
  std::vector<std::string> values;
  Source source = Source::Default;
  std::size_t first_seen = 0;  // token index, for ordering messages
};

class Matches {
 public:
  bool contains(std::string_view id) const { return args.find(std::string(id)) != args.end(); }
  // Given on the command line or taken from the environment (not a default).
  bool given(std::string_view id) const;
  std::optional<std::string> one(std::string_view id) const;
  std::vector<std::string> all(std::string_view id) const;
  std::optional<bool> flag(std::string_view id) const;
  const std::string& subcommand_name() const { return sub_name; }
  const Matches* subcommand_matches() const { return sub.get(); }

  std::map<std::string, ArgValues> args;
  std::string sub_name;
  std::unique_ptr<Matches> sub;
};

// What the process should do instead of running a command: print `text` and exit with `status`.
struct Exit {
  int status;
  std::string text;
  bool to_stderr;
};

// Parses `args` (the process arguments after the program path) against `root`. `bin_name` is
// the program name shown in usage lines.
std::expected<Matches, Exit> parse(const Command& root, const std::vector<std::string>& args);

// Renders help: `long_form` is what --help shows, otherwise what -h shows.
std::string render_help(const Command& cmd, std::string_view path, bool long_form);
// A usage error for `message` against `cmd` (named by `path`), as the parser reports it.
std::string render_usage_error(const Command& cmd, std::string_view path, std::string_view message);

// Value checks shared by the command definitions.
std::optional<std::string> check_unsigned(std::string_view v, std::uint64_t max);
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view v, std::uint64_t max);
std::expected<double, std::string> parse_real(std::string_view v);
Validator unsigned_max(std::uint64_t max);
Validator real_number();
Validator text_value();
Validator nonempty_path();

}  // namespace vantu::cli
