// A strict reader of the Prometheus text format 0.0.4, for tests: it shares nothing with the
// encoder, so an encoding fault shows up as a parse error or a wrong value.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::prometheus::testing {

// One sample line. The map sorts labels by name, so their order in the text is not kept.
struct ParsedSample {
  std::string name;                          // full sample name, e.g. "x_bucket"
  std::map<std::string, std::string> labels;  // unescaped
  double value = 0;
};

// A family with its samples in text order. has_help tells an empty HELP text from no HELP line at
// all, and type is "untyped" until a TYPE line sets it.
struct ParsedFamily {
  std::string name;
  std::string help;  // unescaped
  bool has_help = false;
  std::string type;
  std::vector<ParsedSample> samples;
};

// After an error, families may still hold what was read before it, so check ok() first.
struct ParseResult {
  std::vector<ParsedFamily> families;
  std::string error;  // empty when the text is valid
  bool ok() const { return error.empty(); }
  // Returns a pointer into families, valid while this result lives and its vector is unchanged, or
  // nullptr when the name is absent.
  const ParsedFamily* family(std::string_view name) const {
    for (const auto& f : families)
      if (f.name == name) return &f;
    return nullptr;
  }
};

namespace parser_detail {

// Metric names may contain a colon and label names may not, hence the flag. A digit is accepted
// just after the first character.
inline bool is_name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool is_name_char(char c, bool colon) { return is_name_start(c, colon) || (c >= '0' && c <= '9'); }

// Go's ParseFloat forms that the format allows: decimal or exponent notation, Inf and NaN.
inline bool parse_float(std::string_view s, double& out) {
  // The special words come first because the character filter below would reject their letters.
  if (s == "+Inf" || s == "Inf" || s == "+inf" || s == "inf") {
    out = INFINITY;
    return true;
  }
  if (s == "-Inf" || s == "-inf") {
    out = -INFINITY;
    return true;
  }
  if (s == "NaN" || s == "nan") {
    out = NAN;
    return true;
  }
  if (s.empty()) return false;
  // Limits what strtod gets to see. On its own it would also take leading blanks, hexadecimal such
  // as 0x10 and longer spellings such as infinity.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string tmp(s);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  out = std::strtod(tmp.c_str(), &end);
  // The whole text must be consumed: "1-2" passes the filter, but strtod stops after the 1. An
  // overflow such as 1e999 is refused through errno.
  return end == tmp.c_str() + tmp.size() && errno == 0;
}

// A read position within one line. At the end peek() returns a zero character, so callers can
// compare against an expected character without testing for the end first.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  void skip_blanks() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Returns an empty view and stays in place when no valid name starts here, which callers treat
  // as an error. It stops at the first foreign character, leaving the caller to decide whether
  // that may follow.
  std::string_view name(bool colon) {
    const std::size_t start = i;
    if (done() || !is_name_start(s[i], colon)) return {};
    while (!done() && is_name_char(s[i], colon)) ++i;
    return s.substr(start, i - start);
  }
};

// Finds the family a sample belongs to: h_bucket belongs to h if h was declared a histogram. An
// exact declared name wins, so a counter declared as x_count stays its own family. It knows just
// the TYPE lines read so far.
inline std::string family_of(const std::string& sample, const std::map<std::string, std::string>& types) {
  if (types.count(sample)) return sample;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    // The strict comparison keeps a sample named just "_sum" from giving an empty family name.
    if (sample.size() > suffix.size() && sample.ends_with(suffix)) {
      std::string base = sample.substr(0, sample.size() - suffix.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || (it->second == "summary" && suffix != "_bucket")))
        return base;
    }
  }
  return sample;
}

}  // namespace parser_detail

// Reads the text line by line and stops at the first error, then checks the histograms as a whole,
// because their rules span several lines.
inline ParseResult parse_text(std::string_view text) {
  using namespace parser_detail;
  ParseResult r;
  std::map<std::string, std::string> types;
  std::set<std::string> closed;  // families whose block of lines has ended
  std::set<std::string> seen_series;
  std::string current;
  // Records the error and returns a copy of the result, so a caller can leave with a single return
  // statement.
  auto fail = [&](std::size_t line_no, std::string msg) {
    r.error = "line " + std::to_string(line_no) + ": " + msg;
    return r;
  };
  // Finds or creates a family and makes it current, closing the previous one. It does not look at
  // closed itself, so callers test that first. The reference lasts until the next family is added,
  // since push_back may move them all.
  auto family_for = [&](const std::string& name) -> ParsedFamily& {
    if (current != name) {
      if (!current.empty()) closed.insert(current);
      current = name;
    }
    for (auto& f : r.families)
      if (f.name == name) return f;
    r.families.push_back(ParsedFamily{name, {}, false, "untyped", {}});
    return r.families.back();
  };

  // Guarantees that the search for a line feed in the loop succeeds. Empty text is valid and has
  // no families.
  if (!text.empty() && text.back() != '\n') {
    r.error = "text does not end with a newline";
    return r;
  }
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (line.empty()) continue;
    if (line[0] == '#') {
      Cursor c{line, 1};
      c.skip_blanks();
      const std::size_t kw_start = c.i;
      while (!c.done() && c.peek() != ' ' && c.peek() != '\t') ++c.i;
      const std::string_view kw = line.substr(kw_start, c.i - kw_start);
      // Skipped before family_for is reached, so a comment in the middle of a family does not end
      // its block.
      if (kw != "HELP" && kw != "TYPE") continue;  // a plain comment
      c.skip_blanks();
      const std::string name(c.name(true));
      if (name.empty()) return fail(line_no, "bad metric name in " + std::string(kw));
      if (closed.count(name)) return fail(line_no, "family " + name + " resumed after another family");
      ParsedFamily& f = family_for(name);
      if (kw == "HELP") {
        if (f.has_help) return fail(line_no, "second HELP for " + name);
        // The name stops at the first invalid character: for "a-b" it is "a", and the dash left
        // over is caught here.
        if (!c.done() && c.peek() != ' ' && c.peek() != '\t') return fail(line_no, "no blank after HELP name");
        if (!c.done()) ++c.i;  // exactly one separator; the rest is the text
        std::string help;
        for (std::size_t k = c.i; k < line.size(); ++k) {
          // HELP knows two escapes, the backslash and n. An escaped double quote is an error here,
          // though label values allow it.
          if (line[k] == '\\') {
            if (k + 1 >= line.size()) return fail(line_no, "dangling backslash in HELP");
            const char e = line[++k];
            if (e == '\\')
              help += '\\';
            else if (e == 'n')
              help += '\n';
            else
              return fail(line_no, std::string("bad escape \\") + e + " in HELP");
          } else {
            help += line[k];
          }
        }
        f.help = help;
        f.has_help = true;
      } else {
        if (types.count(name)) return fail(line_no, "second TYPE for " + name);
        // Samples are assigned to families by the types known at that moment, so a later TYPE
        // could not correct lines already read.
        if (!f.samples.empty()) return fail(line_no, "TYPE after samples of " + name);
        c.skip_blanks();
        // Takes the rest of the line, so trailing blanks make the type unknown.
        const std::string type(line.substr(c.i));
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
          return fail(line_no, "unknown type '" + type + "'");
        types[name] = type;
        f.type = type;
      }
      continue;
    }

    Cursor c{line, 0};
    ParsedSample s;
    s.name = std::string(c.name(true));
    if (s.name.empty()) return fail(line_no, "bad sample name");
    if (c.peek() == '{') {
      ++c.i;
      for (;;) {
        c.skip_blanks();
        // Tested at the top of each round, which admits both an empty {} and a comma after the
        // last label.
        if (c.peek() == '}') {
          ++c.i;
          break;
        }
        const std::string lname(c.name(false));
        if (lname.empty()) return fail(line_no, "bad label name");
        c.skip_blanks();
        if (c.peek() != '=') return fail(line_no, "expected '=' after label " + lname);
        ++c.i;
        c.skip_blanks();
        if (c.peek() != '"') return fail(line_no, "expected '\"' to open label value");
        ++c.i;
        std::string value;
        bool closed_quote = false;
        // Braces, commas and blanks inside the quotes are plain value characters; a bare double
        // quote ends the value.
        while (!c.done()) {
          const char ch = line[c.i++];
          if (ch == '"') {
            closed_quote = true;
            break;
          }
          if (ch == '\\') {
            if (c.done()) return fail(line_no, "dangling backslash in label value");
            const char e = line[c.i++];
            if (e == '\\')
              value += '\\';
            else if (e == '"')
              value += '"';
            else if (e == 'n')
              value += '\n';
            else
              return fail(line_no, std::string("bad escape \\") + e + " in label value");
          } else {
            value += ch;
          }
        }
        if (!closed_quote) return fail(line_no, "unterminated label value");
        // emplace refuses a name that is already present, which exposes a repeated label.
        if (!s.labels.emplace(lname, value).second) return fail(line_no, "duplicate label " + lname);
        c.skip_blanks();
        if (c.peek() == ',') {
          ++c.i;
          continue;
        }
        if (c.peek() == '}') {
          ++c.i;
          break;
        }
        return fail(line_no, "expected ',' or '}' in labels");
      }
    }
    // Also catches a name cut short by an invalid character, since what follows it is not a blank.
    if (c.peek() != ' ' && c.peek() != '\t') return fail(line_no, "expected a blank before the value");
    c.skip_blanks();
    const std::size_t vstart = c.i;
    while (!c.done() && c.peek() != ' ' && c.peek() != '\t') ++c.i;
    if (!parse_float(line.substr(vstart, c.i - vstart), s.value))
      return fail(line_no, "bad value '" + std::string(line.substr(vstart, c.i - vstart)) + "'");
    c.skip_blanks();
    // What remains is an optional timestamp, checked character by character and not stored.
    if (!c.done()) {
      const std::string_view ts = line.substr(c.i);
      for (char ch : ts)
        if (!((ch >= '0' && ch <= '9') || ch == '-')) return fail(line_no, "bad timestamp");
    }

    const std::string fam = family_of(s.name, types);
    if (closed.count(fam)) return fail(line_no, "family " + fam + " resumed after another family");
    // Identifies a series by its name and labels. The map supplies labels in name order, so
    // {a="1",b="2"} and {b="2",a="1"} give the same key and count as duplicates.
    std::string series_key = s.name;
    for (const auto& [k, v] : s.labels) series_key += "\x01" + k + "\x02" + v;
    if (!seen_series.insert(series_key).second) return fail(line_no, "duplicate series " + s.name);
    const std::string type = types.count(fam) ? types[fam] : "untyped";
    if (type == "histogram" && s.name == fam + "_bucket" && !s.labels.count("le"))
      return fail(line_no, "histogram bucket without le");
    if (type == "histogram" && s.name == fam) return fail(line_no, "bare sample of histogram " + fam);
    if (type == "summary" && s.name == fam && !s.labels.count("quantile"))
      return fail(line_no, "summary sample without quantile");
    // Comes last because it closes the previous family and moves s away, after which s must not be
    // read.
    family_for(fam).samples.push_back(std::move(s));
  }

  // Histogram consistency per label set: increasing le, ending at +Inf, cumulative counts, and
  // the +Inf bucket equal to _count.
  for (const ParsedFamily& f : r.families) {
    if (f.type != "histogram") continue;
    // Keyed by the labels without le, so op="get" and op="put" are checked as separate histograms.
    // Each list holds pairs of bound and cumulative count in text order.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    std::map<std::map<std::string, std::string>, double> counts;
    for (const ParsedSample& s : f.samples) {
      auto labels = s.labels;
      if (s.name == f.name + "_bucket") {
        double le = 0;
        if (!parse_float(labels["le"], le)) {
          r.error = f.name + ": bad le '" + labels["le"] + "'";
          return r;
        }
        // Without this the key would differ for each bucket and would never match the labels of
        // the _count sample.
        labels.erase("le");
        buckets[labels].emplace_back(le, s.value);
      } else if (s.name == f.name + "_count") {
        counts[labels] = s.value;
      }
    }
    for (const auto& [labels, list] : buckets) {
      for (std::size_t i = 1; i < list.size(); ++i) {
        // Written as a negated less-than so that equal bounds and NaN are refused as well.
        if (!(list[i - 1].first < list[i].first)) {
          r.error = f.name + ": le bounds not increasing";
          return r;
        }
        if (list[i].second < list[i - 1].second) {
          r.error = f.name + ": bucket counts not cumulative";
          return r;
        }
      }
      // Bounds increase, so +Inf can only be the last one. A histogram with a single +Inf bucket
      // skips the loop above and passes here.
      if (list.empty() || list.back().first != INFINITY) {
        r.error = f.name + ": no +Inf bucket";
        return r;
      }
      auto it = counts.find(labels);
      // A missing _count is an error too. With buckets 2 and 3, the last being +Inf, _count must
      // be 3.
      if (it == counts.end() || it->second != list.back().second) {
        r.error = f.name + ": +Inf bucket differs from _count";
        return r;
      }
    }
  }
  return r;
}

}  // namespace vantu::prometheus::testing
