/*
 * Judges a finished run from its exit code and output, and from the files around its target. A
 * kind string links the steps: classify makes it, as_expected compares it with the one the variant
 * calls for, and a tally counts it by family. The wordings must therefore agree between the
 * message table, classify and as_expected, and a kind that starts with "BAD" fails whatever the
 * variant expects. The file check stands apart from this: a Sandbox is built before the run, and
 * its check is called afterwards.
 */
#include "tests/support/hostile_checks.h"

#include <cstdio>
#include <cstring>

#include "tests/support/files.h"
#ifdef _WIN32
#include "tests/support/text.h"
#include "tests/support/tree.h"
#endif

namespace test_support::hostile {

namespace {

/// How the launcher's streams end a line: Windows' C runtime writes text
/// mode's CR LF.
#ifdef _WIN32
constexpr const char *line_end = "\r\n";
#else
constexpr const char *line_end = "\n";
#endif

/// A path as the messages show it: UTF-8.
std::string text_of(const fs::path &path) {
#ifdef _WIN32
  return utf8(path.wstring());
#else
  return path.string();
#endif
}

/// A record's name as the launcher's message shows it: UTF-8, a pair of
/// surrogates as the one character it stands for.
std::string text_of(const std::u16string &name) {
#ifdef _WIN32
  return utf8(std::wstring(name.begin(), name.end()));
#else
  std::string text;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    // Only a high half followed by a low half is joined, and ++i then consumes the low one: D83D
    // DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A lone surrogate stays as it is and takes the
    // three-byte form below, so D800 becomes ED A0 80.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < name.size() && name[i + 1] >= 0xdc00 && name[i + 1] < 0xe000)
      c = 0x10000 + ((c - 0xd800) << 10) + (name[++i] - 0xdc00);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte holds the bits above the low six, the second byte those six: U+00E9 becomes
      // C3 A9.
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xe0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      // Reached only by joined pairs, since a single unit is below 0x10000: U+1F600 becomes F0 9F
      // 98 80.
      text += static_cast<char>(0xf0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return text;
#endif
}

/// The kind of a failure message, by its fixed beginning.
std::string message_kind(const std::string &line) {
  // Only the fixed start of each message is listed, because a name, path or system text may
  // follow. No entry is the beginning of another, so their order does not matter; a new entry
  // should keep that.
  static const std::pair<const char *, const char *> kinds[] = {
      {"Error, couldn't decode attached data.", "decode"},
      {"Error, couldn't find attached data header.", "header"},
      {"Error, attached data holds an unsafe file name", "unsafe name"},
      {"Error, attached data holds a file name longer than 1023", "name too long"},
      {"Error, target path for", "target path too long"},
      {"Error, main program path", "main program path too long"},
      {"Error, failed to open", "open for writing"},
      {"Error, couldn't unpack file", "unpack"},
      {"Error, couldn't write all of", "short write"},
      {"Error, the data for", "checksum"},
      {"Error, couldn't put", "put in place"},
      {"Error, couldn't allocate memory.", "memory"},
      {"Error, couldn't launch child", "launch child"},
      {"Error, attached data holds no files.", "no files"},
      {"Error, attached data's record list does not match its records.", "record list mismatch"},
      {"Error, attached data holds two file names that Windows takes for one", "names Windows takes for one"}};
  for (const auto &[prefix, kind] : kinds)
    if (line.rfind(prefix, 0) == 0) return kind;
  // classify compares this very text to turn an unlisted message into a failure.
  return "unknown message";
}

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

// The result is taken by value because the probe's own report is cut from its output first. The
// order of the tests matters: a time-out outranks any output, then come the good ends, then a
// well-formed refusal, and what is left is named by its exit code.
Outcome classify(RunResult result, bool from_probe) {
  Outcome outcome;
  if (from_probe) {
    // The last occurrence is the report, and 12 is the length of its label. Everything from there
    // on is erased, or the test for a single output line below would count the report too.
    std::size_t const at = result.out.rfind("probe peak: ");
    if (at != std::string::npos) {
      outcome.probe_peak = std::stoull(result.out.substr(at + 12));
      result.out.erase(at);
    }
  }
  if (result.timed_out) {
    outcome.kind = "BAD: hang";
    return outcome;
  }
  if (from_probe && result.exit_code == 0 && result.err.empty() && result.out.rfind("main: ", 0) == 0 &&
      count_of(result.out, "\n") == 1) {
    outcome.kind = "unpacked";
    return outcome;
  }
  // Output that starts like this comes from the child, so the case is settled here: a bad exit
  // code or anything on standard error is the child's failure, not a refusal by the launcher.
  if (!from_probe && result.out.rfind("command line: ", 0) == 0) {
    outcome.kind = result.exit_code == 0 && result.err.empty() ? "child started" : "BAD: child failed";
    return outcome;
  }
  std::string const text = result.out + result.err;
  // A refusal must keep to one stream, so the joined text is that stream's alone. The second
  // "Error, " is looked for because a run that reports two errors has not stopped at the first.
  if (result.exit_code == 2 && (result.out.empty() || result.err.empty()) && text.rfind("Error, ", 0) == 0 &&
      count_of(text, "Error, ") == 1 && text.size() >= 2 && text.substr(text.size() - std::strlen(line_end)) == line_end) {
    outcome.message = text;
    outcome.kind = "refused: " + message_kind(text);
    // An unlisted wording fails even a variant that may end in any way.
    if (outcome.kind == "refused: unknown message") outcome.kind = "BAD: unknown message";
    // One line, the system's text of an error code included.
    if (count_of(text, "\n") != 1) outcome.kind = "BAD: several lines";
    return outcome;
  }
  char code[32];
  // Eight hex digits keep Windows' exception codes recognisable: an access violation reads
  // 0xc0000005, and exit code 3 reads 0x00000003.
  snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result.exit_code));
  outcome.kind = std::string("BAD: exit code ") + code;
  return outcome;
}

// `why` is written only when the answer is false.
bool as_expected(const Variant &variant, const Outcome &outcome, bool from_probe, std::string *why) {
  // Comes before the switch, so that Expect::anything still demands a known, orderly end.
  if (outcome.kind.rfind("BAD", 0) == 0) {
    *why = outcome.kind + (outcome.message.empty() ? "" : ": " + outcome.message);
    return false;
  }
  // Without the main program's frame the launcher has no sample application to start, so a variant
  // expected to unpack ends there with the refusal to launch a child. The probe starts nothing and
  // reports "unpacked" either way.
  std::string const success = from_probe ? "unpacked" : variant.keeps_main ? "child started" : "refused: launch child";
  std::string wanted;
  switch (variant.expect) {
    case Expect::anything: return true;
    case Expect::unpacked: wanted = success; break;
    case Expect::decode_error: wanted = "refused: decode"; break;
    case Expect::unsafe_name: {
      wanted = "refused: unsafe name";
      std::string const message = "Error, attached data holds an unsafe file name '" + text_of(variant.name) + "'." + line_end;
      // The message is compared only when the kind is right; another kind falls through to the
      // general comparison, which reports both kinds.
      if (outcome.kind == wanted && outcome.message != message) {
        *why = "message " + outcome.message + " instead of " + message;
        return false;
      }
      break;
    }
    case Expect::long_name: wanted = "refused: name too long"; break;
    case Expect::long_target: wanted = "refused: target path too long"; break;
    case Expect::long_main_path: wanted = "refused: main program path too long"; break;
  }
  if (outcome.kind == wanted) return true;
  *why = outcome.kind + " instead of " + wanted + (outcome.message.empty() ? "" : ": " + outcome.message);
  return false;
}

// The target's parent must be `root` or lie below it, since check walks only `root` and would
// report sentinels elsewhere as removed.
Sandbox::Sandbox(const fs::path &root, const fs::path &target) : root_(root), target_(target) {
  fs::path const parent = target.parent_path();
  for (const fs::path &file : {root / L"outer.txt", parent / L"side.txt", parent / L"up.txt", parent / L"x",
                               parent / L"sibling" / L"s.txt", root / L"lead.txt", parent / L"x.txt"}) {
    // Each sentinel holds its own path, so one file moved over another shows up as a change.
    std::string const text = "sentinel " + text_of(file);
    Bytes const content(text.begin(), text.end());
    write_file(file, content);
    sentinels_[file.native()] = content;
  }
}

// Walks `root` without entering the target and compares files only. A file without a sentinel is
// new, one with other content is changed, and a sentinel that the walk never met is removed.
std::string Sandbox::check() const {
  using Name = fs::path::string_type;
  std::string changes;
  std::map<Name, bool> seen;
  Name const target = target_.native();
  auto const look_at_file = [&](const Name &path, const fs::path &name) {
    if (name == L"payload.bin" || name.extension() == L".exe") return;
    // What a listed start writes outside its target: the tree's stamp
    // beside it, and the temporaries in its own folder beside it (which a
    // start that failed while decoding may leave for the next one).
    if (path == (target_.native() + fs::path(L".korbix-stamp").native())) return;
    // The separator at the end limits this to files inside that folder; a neighbour whose name
    // merely starts the same is still reported.
    if (path.rfind(target + fs::path(L".korbix-temp").native() + fs::path::preferred_separator, 0) == 0) return;
    auto const sentinel = sentinels_.find(path);
    if (sentinel == sentinels_.end()) {
      changes += "new file " + text_of(path) + "; ";
      return;
    }
    // Marked before the content is compared, so a changed file is not reported as removed as well.
    seen[path] = true;
    if (read_file(path) != sentinel->second) changes += "changed " + text_of(path) + "; ";
  };
#ifdef _WIN32
  walk_tree(root_, [&](const std::wstring &relative, const WIN32_FIND_DATAW &found) {
    std::wstring const path = root_.wstring() + L"\\" + relative;
    // False for the target, the counterpart of disable_recursion_pending in the other branch.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return path != target;
    look_at_file(path, fs::path(found.cFileName));
    return true;
  });
#else
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root_, error), end; !error && entry != end; entry.increment(error)) {
    // symlink_status does not follow links, so a link to a directory is looked at like a file and
    // reported as new.
    if (entry->symlink_status().type() == fs::file_type::directory) {
      if (entry->path() == target_) entry.disable_recursion_pending();
      continue;
    }
    look_at_file(entry->path().native(), entry->path().filename());
  }
  // An error ends the loop early, so it is reported as a change rather than letting a partial walk
  // pass.
  if (error) changes += "cannot walk " + text_of(root_) + ": " + error.message() + "; ";
#endif
  for (const auto &[path, content] : sentinels_)
    if (!seen.count(path)) changes += "removed " + text_of(path) + "; ";
  return changes;
}

// An empty `failure` means that the run passed. Only the first 40 failures are kept, while the
// counts go on. The lock lets several threads add at once.
void Tally::add(const std::string &family, const std::string &kind, const std::string &failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++outcomes_[family][kind];
  ++runs_;
  if (!failure.empty() && failures_.size() < 40) failures_.push_back(failure);
}

// Takes no lock, so it must wait until the last add has returned. Families and kinds come out in
// the maps' sorted order.
void Tally::print(const char *title) const {
  printf("%s: %d runs\n", title, runs_);
  for (const auto &[family, kinds] : outcomes_) {
    int total = 0;
    for (const auto &[kind, count] : kinds) total += count;
    printf("  %-18s %6d:", family.c_str(), total);
    for (const auto &[kind, count] : kinds) printf("  %s %d", kind.c_str(), count);
    printf("\n");
  }
}

}  // namespace test_support::hostile
