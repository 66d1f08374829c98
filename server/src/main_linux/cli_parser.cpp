/*
 * Describes a command line as a tree of commands and arguments, parses a token list against that
 * tree, and renders its help and error text. Parsing handles one command level at a time with a
 * shared cursor; each level fills its own Matches, and a subcommand's result hangs below its
 * parent's. Command-line and environment values, and the defaults of value options, pass through
 * the same splitting and checking step and are stored as text, to be converted later. Help,
 * version and errors travel back as an Exit, while an empty optional means "carry on". The tree
 * must not change during a parse, because raw pointers to its arguments are held.
 */
#include "server/src/main_linux/cli_parser.hpp"
#include "common/src/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace vantu::cli {

// ---------------------------------------------------------------------------------------------
// Building

namespace {
// Turns an id into its long option name: "log_file" becomes "log-file". The id itself keeps its
// underscores and stays the key for lookups.
std::string hyphenated(std::string id) {
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}
// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 127 can be. Underscores stay: "log_file" becomes "LOG_FILE".
std::string upper(std::string id) {
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}
}  // namespace

// The id is moved last, after both derived names have been made from it. The returned reference
// points into `args`, so finish configuring it before adding another argument, in case growth
// moves the elements.
Arg& Command::opt(std::string id) {
  Arg& a = args.emplace_back();
  a.long_name = hyphenated(id);
  a.value_name = upper(id);
  a.id = std::move(id);
  a.kind = Kind::Value;
  return a;
}

// Starts as a value option and then drops the value name, since a flag shows no placeholder and
// refuses an attached value when parsed.
Arg& Command::flag(std::string id) {
  Arg& a = opt(std::move(id));
  a.kind = Kind::Flag;
  a.value_name.clear();
  return a;
}

// Sets no long name, unlike opt(). Declaration order matters here, because level() fills
// positionals in that order.
Arg& Command::positional(std::string id) {
  Arg& a = args.emplace_back();
  a.value_name = upper(id);
  a.id = std::move(id);
  a.kind = Kind::Value;
  return a;
}

// Returns the new child so that its own arguments and subcommands can be added through the
// reference.
Command& Command::sub(std::string n) { return subcommands.emplace_back(std::move(n)); }

// Returns null for an unknown id. The requirement and conflict checks rely on that to skip ids
// that this command does not declare.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

// Matches the full name only; abbreviations are not recognised.
const Command* Command::find_sub(std::string_view n) const {
  for (const auto& c : subcommands)
    if (c.name == n) return &c;
  return nullptr;
}

Command* Command::find_sub(std::string_view n) {
  for (auto& c : subcommands)
    if (c.name == n) return &c;
  return nullptr;
}

// A value from the environment counts as given, a default does not. Duplicate detection,
// requirements and conflicts are all built on this distinction.
bool Matches::given(std::string_view id) const {
  auto it = args.find(std::string(id));
  return it != args.end() && it->second.source != Source::Default;
}

// Yields the first value only: a list recorded from "1,2,4" gives "1", so use all() for lists.
std::optional<std::string> Matches::one(std::string_view id) const {
  auto it = args.find(std::string(id));
  if (it == args.end() || it->second.values.empty()) return std::nullopt;
  return it->second.values.front();
}

std::vector<std::string> Matches::all(std::string_view id) const {
  auto it = args.find(std::string(id));
  if (it == args.end()) return {};
  return it->second.values;
}

// Three results: nullopt when nothing is recorded under the id, true for the exact text "true",
// false for other text. Flags of a finished level are always recorded, because finish_level stores
// "false" for those not given.
std::optional<bool> Matches::flag(std::string_view id) const {
  auto v = one(id);
  if (!v) return std::nullopt;
  return *v == "true";
}

// ---------------------------------------------------------------------------------------------
// Values

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view v, std::uint64_t max) {
  // One leading plus sign is accepted, so "+5" gives 5. A lone "+" is reported as an invalid
  // digit, while an empty string gets its own message.
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. With n = 1844674407370955161, a next digit of
    // 5 gives exactly UINT64_MAX and passes, while 6 sets `overflow`. The loop goes on afterwards
    // so that a later non-digit is still reported as one.
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    else n = n * 10 + d;
  }
  // A narrower limit is named in the message: "300" with a maximum of 255 gives "300 is not in
  // 0..=255". At the full 64-bit limit the text speaks of the target type instead.
  if (overflow || n > max) {
    if (max == UINT64_MAX) return std::unexpected(std::string("number too large to fit in target type"));
    return std::unexpected(fmt::format("{} is not in 0..={}", v, max));
  }
  return n;
}

// The sense is inverted from parse_unsigned: an empty result means the value is good, and text
// means refusal.
std::optional<std::string> check_unsigned(std::string_view v, std::uint64_t max) {
  auto r = parse_unsigned(v, max);
  if (!r) return r.error();
  return std::nullopt;
}

std::expected<double, std::string> parse_real(std::string_view v) {
  // Decimal notation only: strtod would also take hex floats and leading blanks.
  bool ok = !v.empty();
  // The character filter also keeps out "inf" and "nan", which strtod would accept.
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) ok = false;
  }
  if (ok) {
    std::string s(v);
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end pointer must reach the end of
    // the text: "1.5.2" stops after "1.5" and is refused.
    if (end == s.c_str() + s.size() && !s.empty()) return d;
  }
  return std::unexpected(std::string("invalid float literal"));
}

// The limit is captured by value, so the validator can outlive this call.
Validator unsigned_max(std::uint64_t max) {
  return [max](std::string_view v) { return check_unsigned(v, max); };
}

// Only the verdict is kept; the parsed number is dropped, and a reader of the stored text has to
// convert it again.
Validator real_number() {
  return [](std::string_view v) -> std::optional<std::string> {
    auto r = parse_real(v);
    if (!r) return r.error();
    return std::nullopt;
  };
}

// Linux arguments are plain bytes, so text has to be checked before it is treated as UTF-8.
Validator text_value() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (!vantu::text::valid_utf8(v)) return std::string("invalid UTF-8 was detected in one or more arguments");
    return std::nullopt;
  };
}

// Only emptiness is refused. Bytes that are not UTF-8 pass, because Linux file names may contain
// them.
Validator nonempty_path() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (v.empty()) return std::string("a non-empty value is required");
    return std::nullopt;
  };
}

// ---------------------------------------------------------------------------------------------
// Rendering

namespace {

// The form used in usage lines and messages: "<PATH>" for a positional, "--mtu <MTU>" for a value,
// "--x [<X>]" when the value may be left out, "--x <X>..." for several. Repeated and comma-list
// options show a single placeholder.
std::string arg_display(const Arg& a) {
  if (a.positional()) return fmt::format("<{}>", a.value_name);
  std::string s = "--" + a.long_name;
  switch (a.kind) {
    case Kind::Flag: break;
    case Kind::OptionalValue: s += fmt::format(" [<{}>]", a.value_name); break;
    case Kind::Multi: s += fmt::format(" <{}>...", a.value_name); break;
    default: s += fmt::format(" <{}>", a.value_name); break;
  }
  return s;
}

// Four blanks take the place of "-x, " so that long names line up whether or not a short name
// exists.
std::string arg_spec(const Arg& a) {
  if (a.positional()) return arg_display(a);
  std::string s = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  return s + arg_display(a);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Decides whether `-h` and `--help` differ for this command. Only its own texts count; those of
// its subcommands are not examined.
bool needs_long_help(const Command& c) {
  if (!c.long_about_text.empty()) return true;
  for (const auto& a : c.args) {
    if (!a.long_help_text.empty()) return true;
    for (const auto& p : a.possible)
      if (!p.help.empty()) return true;
  }
  return false;
}

// Required options are spelled out, and the rest collapse into [OPTIONS]. A required option with
// an environment variable counts among the rest, since it need not be typed. Positionals follow
// the options wherever they were declared.
std::string usage_line(const Command& c, std::string_view path) {
  std::string u(path);
  bool any_optional = false;
  std::vector<std::string> required;
  std::vector<std::string> positionals;
  for (const auto& a : c.args) {
    if (a.positional()) positionals.push_back(a.is_required ? arg_display(a) : "[" + arg_display(a) + "]");
    else if (a.is_required && a.env.empty()) required.push_back(arg_display(a));
    else any_optional = true;
  }
  if (any_optional) u += " [OPTIONS]";
  for (const auto& r : required) u += " " + r;
  for (const auto& p : positionals) u += " " + p;
  if (!c.subcommands.empty()) u += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

// "help" is added by hand because level() handles it without a declared subcommand.
std::string subcommand_names(const Command& c) {
  std::vector<std::string> names;
  for (const auto& s : c.subcommands) names.push_back(s.name);
  names.push_back("help");
  return join(names, ", ");
}

// Carries both forms of one help row, so render_section can choose between them without seeing the
// Arg again.
struct Entry {
  std::string spec;
  std::string help;                       // short text with its notes
  std::vector<std::string> long_paragraphs;  // long form
};

Entry make_entry(const Arg& a) {
  Entry e{arg_spec(a), a.help_text, {}};
  std::vector<std::string> notes;
  if (!a.defaults.empty() && a.kind != Kind::Flag) {
    std::vector<std::string> shown;
    // Defaults that are empty or contain a blank are quoted, as they would otherwise vanish or
    // read as several values.
    for (const auto& d : a.defaults) shown.push_back(d.find(' ') != std::string::npos || d.empty() ? "\"" + d + "\"" : d);
    // A comma list's default is shown as it is written on the command line.
    notes.push_back(fmt::format("[default: {}]", join(shown, a.kind == Kind::Delimited ? "," : " ")));
  }
  // The variable is named, never its value: it may hold a secret.
  if (!a.env.empty()) notes.push_back(fmt::format("[env: {}]", a.env));
  std::vector<std::string> names;
  for (const auto& p : a.possible) names.push_back(p.name);
  bool values_have_help = std::any_of(a.possible.begin(), a.possible.end(), [](const PossibleValue& p) { return !p.help.empty(); });
  if (!names.empty()) {
    std::string short_note = fmt::format("[possible values: {}]", join(names, ", "));
    // The short form gets the list of values at once, ahead of the other notes. The long form gets
    // it as a note only when no value has help of its own; otherwise the detailed list below
    // replaces it.
    e.help += (e.help.empty() ? "" : " ") + short_note;
    if (!values_have_help) notes.insert(notes.begin(), short_note);
  }
  for (const auto& n : notes) {
    // Already appended to the short text above; adding it again would print it twice.
    if (n.starts_with("[possible")) continue;
    e.help += (e.help.empty() ? "" : " ") + n;
  }
  std::string body = a.long_help_text.empty() ? a.help_text : a.long_help_text;
  if (!body.empty()) e.long_paragraphs.push_back(body);
  if (values_have_help) {
    std::size_t w = 0;
    for (const auto& p : a.possible) w = std::max(w, p.name.size());
    std::string pv = "Possible values:";
    // Pads after the colon so the help texts align: for "gpu" and "host" the width is 4, giving
    // two blanks after "gpu:" and one after "host:".
    for (const auto& p : a.possible) pv += fmt::format("\n- {}:{}{}", p.name, std::string(w - p.name.size() + 1, ' '), p.help);
    e.long_paragraphs.push_back(pv);
  }
  for (const auto& n : notes) e.long_paragraphs.push_back(n);
  return e;
}

// An empty section prints nothing, not even its title, so callers need not check.
void render_section(std::string& out, std::string_view title, const std::vector<Entry>& entries, bool long_form) {
  if (entries.empty()) return;
  out += fmt::format("\n{}:\n", title);
  if (!long_form) {
    std::size_t w = 0;
    for (const auto& e : entries) w = std::max(w, e.spec.size());
    for (const auto& e : entries) {
      if (e.help.empty()) out += fmt::format("  {}\n", e.spec);
      else out += fmt::format("  {}{}{}\n", e.spec, std::string(w - e.spec.size() + 2, ' '), e.help);
    }
    return;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += "\n";
    out += fmt::format("  {}\n", e.spec);
    for (std::size_t p = 0; p < e.long_paragraphs.size(); ++p) {
      if (p) out += "\n";
      std::string_view para = e.long_paragraphs[p];
      std::size_t s = 0;
      // Splits the paragraph at newlines so that continuation lines get the same indentation as
      // the first.
      while (true) {
        std::size_t nl = para.find('\n', s);
        out += fmt::format("          {}\n", para.substr(s, nl == std::string_view::npos ? std::string_view::npos : nl - s));
        if (nl == std::string_view::npos) break;
        s = nl + 1;
      }
    }
  }
}

}  // namespace

std::string render_help(const Command& c, std::string_view path, bool long_form) {
  bool two_forms = needs_long_help(c);
  // With nothing extra to show, a long request falls back to the compact layout, so both help
  // options print the same text.
  long_form = long_form && two_forms;
  std::string out;
  const std::string& about = long_form && !c.long_about_text.empty() ? c.long_about_text : c.about_text;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(c, path) + "\n";

  std::vector<Entry> commands;
  for (const auto& s : c.subcommands) commands.push_back({s.name, s.about_text, {s.about_text}});
  if (!c.subcommands.empty()) {
    std::string h = "Print this message or the help of the given subcommand(s)";
    commands.push_back({"help", h, {h}});
  }
  std::vector<Entry> positionals, options;
  // Sorts arguments into two sections by picking the target vector by reference; declaration order
  // survives within each.
  for (const auto& a : c.args) (a.positional() ? positionals : options).push_back(make_entry(a));
  std::string short_help = two_forms ? "Print help (see more with '--help')" : "Print help";
  std::string long_help = two_forms ? "Print help (see a summary with '-h')" : "Print help";
  // Help and version are not part of `c.args`, because level() recognises them itself, so their
  // rows are added here.
  options.push_back({"-h, --help", long_form ? long_help : short_help, {long_form ? long_help : short_help}});
  if (!c.version.empty()) options.push_back({"-V, --version", "Print version", {"Print version"}});

  // Subcommands are always listed in the compact form.
  render_section(out, "Commands", commands, false);
  render_section(out, "Arguments", positionals, long_form);
  render_section(out, "Options", options, long_form);
  return out;
}

std::string render_usage_error(const Command& c, std::string_view path, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_line(c, path));
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// The state of one parse. `toks` is a reference and must outlive the parser; `pos` is shared by
// the nested levels and only moves forward, so each level resumes where its parent stopped.
struct Parser {
  const std::vector<std::string>& toks;
  std::size_t pos = 0;

  // A single "-" is not an option, so it can serve as a value.
  bool looks_like_option(std::string_view t) const { return t.size() > 1 && t[0] == '-'; }
  // Looks only at the character after the dash: "-5" and "-.5" qualify, and so does "-1abc", which
  // is then left to the argument's validator.
  static bool negative_number(std::string_view t) {
    return t.size() > 1 && t[0] == '-' && (std::isdigit(static_cast<unsigned char>(t[1])) || t[1] == '.');
  }

  Exit usage(const Command& c, std::string_view path, std::string_view msg) const {
    return Exit{2, render_usage_error(c, path, msg), true};
  }

  // The single way in for values that need checking. Every piece is checked before anything is
  // stored, so a refused value leaves `m` unchanged.
  std::optional<Exit> record(const Command& c, std::string_view path, const Arg& a, std::string value, Matches& m,
                             std::size_t at, Source src) {
    std::vector<std::string> pieces;
    if (a.kind == Kind::Delimited) {
      std::size_t s = 0;
      while (true) {
        // Empty pieces are kept: "a,,b" gives three pieces and "" gives one empty piece, and each
        // must pass the checks below.
        std::size_t comma = value.find(',', s);
        pieces.push_back(value.substr(s, comma == std::string::npos ? std::string::npos : comma - s));
        if (comma == std::string::npos) break;
        s = comma + 1;
      }
    } else {
      pieces.push_back(std::move(value));
    }
    for (const auto& p : pieces) {
      if (!a.possible.empty()) {
        bool found = std::any_of(a.possible.begin(), a.possible.end(), [&](const PossibleValue& v) { return v.name == p; });
        if (!found) {
          std::vector<std::string> names;
          for (const auto& v : a.possible) names.push_back(v.name);
          // Invalid bytes are replaced so that the error text stays valid UTF-8.
          std::string shown = vantu::text::valid_utf8(p) ? p : std::string("<invalid UTF-8>");
          return usage(c, path,
                       fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown, arg_display(a), join(names, ", ")));
        }
      }
      if (a.validate) {
        if (auto why = a.validate(p)) {
          const std::string tip = a.refused_tip.empty() ? std::string() : "\n\n  tip: " + a.refused_tip;
          // Names the variable as the source, because the user typed no such option on the command
          // line.
          if (src == Source::Env)
            return usage(c, path, fmt::format("invalid value from {} for '{}': {}{}", a.env, arg_display(a), *why, tip));
          std::string shown = vantu::text::valid_utf8(p) ? p : std::string("<invalid UTF-8>");
          return usage(c, path, fmt::format("invalid value '{}' for '{}': {}{}", shown, arg_display(a), *why, tip));
        }
      }
    }
    auto& slot = m.args[a.id];
    // Only the first occurrence sets the position; repeats of a list option leave it alone. The
    // conflict report uses it to order arguments.
    if (slot.values.empty() && slot.source == Source::Default) slot.first_seen = at;
    slot.source = src;
    for (auto& p : pieces) slot.values.push_back(std::move(p));
    return std::nullopt;
  }

  // Consumes the value(s) of option `a` whose name token was just read.
  std::optional<Exit> take(const Command& c, std::string_view path, const Arg& a, std::optional<std::string> attached,
                           Matches& m, std::size_t at) {
    // Kinds that collect several values may appear again and append. A second use of another kind
    // is an error, even with the same value.
    bool repeatable = a.kind == Kind::Multi || a.kind == Kind::Repeated || a.kind == Kind::Delimited;
    if (!repeatable && m.given(a.id))
      return usage(c, path, fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
    switch (a.kind) {
      case Kind::Flag:
        if (attached) return usage(c, path, fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached, arg_display(a)));
        return record(c, path, a, "true", m, at, Source::CommandLine);
      case Kind::OptionalValue: {
        if (attached) return record(c, path, a, *attached, m, at, Source::CommandLine);
        // The following token is taken as the value only if it is neither an option nor a
        // subcommand name of this command. Otherwise it stays for level(), and `missing_value` is
        // recorded, which must itself pass the checks in record().
        if (pos < toks.size() && !looks_like_option(toks[pos]) && toks[pos] != "--" && c.find_sub(toks[pos]) == nullptr)
          return record(c, path, a, toks[pos++], m, at, Source::CommandLine);
        return record(c, path, a, a.missing_value, m, at, Source::CommandLine);
      }
      case Kind::Multi: {
        if (attached) return record(c, path, a, *attached, m, at, Source::CommandLine);
        std::size_t n = 0;
        // Takes tokens up to the next one that looks like an option, including subcommand names
        // and negative numbers' absence: a token such as "-5" ends the list. An attached value, by
        // contrast, supplies exactly one.
        while (pos < toks.size() && !looks_like_option(toks[pos]) && toks[pos] != "--") {
          if (auto e = record(c, path, a, toks[pos++], m, at, Source::CommandLine)) return e;
          ++n;
        }
        if (n == 0) return usage(c, path, fmt::format("a value is required for '{}' but none was supplied", arg_display(a)));
        return std::nullopt;
      }
      default: {
        if (attached) return record(c, path, a, *attached, m, at, Source::CommandLine);
        // A negative number is allowed as a separate value, but other tokens with a dash are not;
        // those must be attached, as in "--name=-x". An attached value may be empty and is then
        // left to the checks.
        if (pos < toks.size() && (!looks_like_option(toks[pos]) || negative_number(toks[pos])))
          return record(c, path, a, toks[pos++], m, at, Source::CommandLine);
        return usage(c, path, fmt::format("a value is required for '{}' but none was supplied", arg_display(a)));
      }
    }
  }

  // Environment, requirements, exclusions and defaults of one command level.
  std::optional<Exit> finish_level(const Command& c, std::string_view path, Matches& m) {
    for (const auto& a : c.args) {
      // The command line wins over the environment. Variables are read before the checks below, so
      // they can satisfy requirements and also cause conflicts.
      if (m.given(a.id) || a.env.empty()) continue;
      if (const char* v = std::getenv(a.env.c_str())) {
        // A variable that is set but empty still counts as given. The position `toks.size()` lies
        // behind every real token, so environment values rank last in conflict messages.
        if (auto e = record(c, path, a, v, m, toks.size(), Source::Env)) return e;
      }
    }
    std::vector<std::string> missing;
    // An option that its environment variable could have given: the variable is named too.
    std::vector<const Arg*> from_env;
    for (const auto& a : c.args) {
      // One given argument from the list is enough to lift the requirement.
      const bool lifted =
          std::any_of(a.required_unless.begin(), a.required_unless.end(), [&](const std::string& id) { return m.given(id); });
      if (a.is_required && !lifted && !m.given(a.id)) {
        missing.push_back(arg_display(a));
        if (!a.env.empty()) from_env.push_back(&a);
      }
    }
    for (const auto& a : c.args) {
      if (!m.given(a.id)) continue;
      // Applies only when the argument itself was given. The search in `missing` keeps an argument
      // needed for two reasons from being listed twice.
      for (const auto& r : a.requires_ids) {
        const Arg* other = c.find_arg(r);
        if (other && !m.given(r)) {
          std::string d = arg_display(*other);
          if (std::find(missing.begin(), missing.end(), d) == missing.end()) missing.push_back(d);
        }
      }
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& d : missing) msg += "\n  " + d;
      for (const Arg* a : from_env)
        msg += fmt::format("\n{} can also be given as the environment variable {}, which is not set",
                           a->long_name.empty() ? arg_display(*a) : "--" + a->long_name, a->env);
      return usage(c, path, msg);
    }
    // Exclusions are symmetric; report them in the order the arguments were given.
    const Arg* first = nullptr;
    const Arg* second = nullptr;
    std::size_t best = SIZE_MAX;
    for (const auto& a : c.args) {
      if (!m.given(a.id)) continue;
      for (const auto& other_id : a.conflicts) {
        const Arg* o = c.find_arg(other_id);
        if (!o || !m.given(other_id)) continue;
        std::size_t ia = m.args[a.id].first_seen, io = m.args[other_id].first_seen;
        // Picks the conflict that became complete first. With a, b and c at positions 0, 1 and 2,
        // where a conflicts with both others, the pairs score 1 and 2, so a and b are reported.
        // Declaring a conflict on one side suffices, and a mirrored declaration ties and changes
        // nothing.
        std::size_t later = std::max(ia, io);
        if (later < best) {
          best = later;
          first = ia <= io ? &a : o;
          second = ia <= io ? o : &a;
        }
      }
    }
    if (first) return usage(c, path, fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*first), arg_display(*second)));
    for (const auto& a : c.args) {
      // Defaults fill only arguments with no entry at all; they are never merged into a partly
      // given list.
      if (m.contains(a.id)) continue;
      if (a.kind == Kind::Flag) {
        m.args[a.id] = ArgValues{{"false"}, Source::Default, 0};
        continue;
      }
      if (a.defaults.empty()) continue;
      for (const auto& d : a.defaults) {
        // Defaults are split and checked like typed values, so "1,2,4" on a comma list becomes
        // three values and an invalid default ends in a usage error.
        if (auto e = record(c, path, a, d, m, 0, Source::Default)) return e;
      }
      m.args[a.id].source = Source::Default;
    }
    return std::nullopt;
  }

  // Follows the remaining tokens down the tree, so "help drive bench" shows the help of `bench`
  // below `drive`. An unknown name is reported against the deepest command reached.
  std::optional<Exit> help_subcommand(const Command& c, std::string path) {
    const Command* target = &c;
    while (pos < toks.size()) {
      const Command* s = target->find_sub(toks[pos]);
      if (!s) return usage(*target, path, fmt::format("unrecognized subcommand '{}'", toks[pos]));
      path += " " + s->name;
      target = s;
      ++pos;
    }
    return Exit{0, render_help(*target, path, true), false};
  }

  // Parses one command level from the shared cursor. On a subcommand it finishes this level and
  // hands the remaining tokens to a recursive call, so the code after the loop runs only for the
  // innermost command.
  std::optional<Exit> level(const Command& c, const std::string& path, Matches& m) {
    if (pos >= toks.size() && c.help_when_empty) return Exit{2, render_help(c, path, false), true};
    std::vector<const Arg*> positionals;
    for (const auto& a : c.args)
      if (a.positional()) positionals.push_back(&a);
    std::size_t next_positional = 0;
    bool only_positional = false;
    bool seen_option = false;
    while (pos < toks.size()) {
      std::size_t at = pos;
      const std::string& tok = toks[pos];
      // The first "--" ends option and subcommand recognition at this level; a second one is an
      // ordinary positional value.
      if (!only_positional && tok == "--") {
        only_positional = true;
        ++pos;
        continue;
      }
      // "-5" is read as a value only while a positional is still waiting for one; otherwise it is
      // tried as a short option.
      bool positional_number = negative_number(tok) && next_positional < positionals.size();
      if (!only_positional && tok.starts_with("--")) {
        ++pos;
        std::string name = tok.substr(2);
        std::optional<std::string> attached;
        // Splits at the first equals sign only, so "--k=a=b" gives the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
          attached = name.substr(eq + 1);
          name.resize(eq);
        }
        // Help ends the parse at once, before requirements are checked, though an error in an
        // earlier token has already been returned.
        if (name == "help") {
          if (attached) return usage(c, path, fmt::format("unexpected value '{}' for '--help' found; no more were expected", *attached));
          return Exit{0, render_help(c, path, true), false};
        }
        if (name == "version" && !c.version.empty()) return Exit{0, fmt::format("{} {}\n", c.name, c.version), false};
        const Arg* a = nullptr;
        for (const auto& x : c.args)
          if (!x.positional() && x.long_name == name) a = &x;
        if (!a) return usage(c, path, fmt::format("unexpected argument '{}' found", tok));
        seen_option = true;
        if (auto e = take(c, path, *a, std::move(attached), m, at)) return e;
        continue;
      }
      if (!only_positional && !positional_number && tok.size() > 1 && tok[0] == '-') {
        ++pos;
        // Walks a cluster of short options. Flags are taken one by one, and the first option with
        // a value claims the rest: "-p8" and "-p=8" both give "8". If nothing follows it in the
        // token, take() may use the next one.
        for (std::size_t i = 1; i < tok.size(); ++i) {
          char ch = tok[i];
          if (ch == 'h') return Exit{0, render_help(c, path, false), false};
          if (ch == 'V' && !c.version.empty()) return Exit{0, fmt::format("{} {}\n", c.name, c.version), false};
          const Arg* a = nullptr;
          for (const auto& x : c.args)
            if (x.short_name == ch) a = &x;
          if (!a) return usage(c, path, fmt::format("unexpected argument '-{}' found", ch));
          seen_option = true;
          if (a->kind == Kind::Flag) {
            if (auto e = take(c, path, *a, std::nullopt, m, at)) return e;
            continue;
          }
          std::optional<std::string> attached;
          if (i + 1 < tok.size()) attached = tok.substr(tok[i + 1] == '=' ? i + 2 : i + 1);
          if (auto e = take(c, path, *a, std::move(attached), m, at)) return e;
          break;
        }
        continue;
      }
      // With `args_conflict_with_subcommands`, the first option seen turns subcommand recognition
      // off, and later words are treated as positionals or refused.
      if (!only_positional && !c.subcommands.empty() && !(c.args_conflict_with_subcommands && seen_option)) {
        if (tok == "help") {
          ++pos;
          return help_subcommand(c, path);
        }
        if (const Command* s = c.find_sub(tok)) {
          ++pos;
          // The parent is completed before descending, so its missing arguments are reported
          // before errors of the child. Its options must therefore come before the subcommand
          // name.
          if (auto e = finish_level(c, path, m)) return e;
          m.sub_name = s->name;
          m.sub = std::make_unique<Matches>();
          return level(*s, path + " " + s->name, *m.sub);
        }
        // With positionals declared, an unknown word may still be one of them, so this message is
        // given only when there are none.
        if (positionals.empty()) return usage(c, path, fmt::format("unrecognized subcommand '{}'", tok));
      }
      if (next_positional < positionals.size()) {
        ++pos;
        if (auto e = record(c, path, *positionals[next_positional++], tok, m, at, Source::CommandLine)) return e;
        continue;
      }
      return usage(c, path, fmt::format("unexpected argument '{}' found", tok));
    }
    // Runs before the subcommand check, so missing arguments are reported ahead of a missing
    // subcommand.
    if (auto e = finish_level(c, path, m)) return e;
    if (c.subcommand_required && m.sub_name.empty())
      return usage(c, path,
                   fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", path, subcommand_names(c)));
    return std::nullopt;
  }
};

}  // namespace

// `args` must start with the first real argument, since the cursor begins at 0 and a program path
// would be parsed as a token. On an Exit the partly filled result is discarded.
std::expected<Matches, Exit> parse(const Command& root, const std::vector<std::string>& args) {
  Parser p{args};
  Matches m;
  if (auto e = p.level(root, root.name, m)) return std::unexpected(std::move(*e));
  return m;
}

}  // namespace vantu::cli
