// SPDX-License-Identifier: ISC
#include "runtime/cmdline.h"

#include "quarnkit/build_settings.h"
#include "runtime/runtime.h"

namespace quarnkit {
namespace {

constexpr int kStderr = 2;

// The option parser's complaint, one write: argv[0] and up to four pieces.
void complain(std::string_view argv0, std::initializer_list<std::string_view> pieces) {
  std::string_view message[5] = {argv0};
  std::size_t count = 1;
  for (std::string_view piece : pieces) message[count++] = piece;
  write_pieces(kStderr, std::span<const std::string_view>(message, count));
}

// The rule of a short option letter, or nullptr when it is not declared.
const char* find_short(std::string_view short_options, char letter) {
  // ':', '+' and '-' are syntax in a getopt string, not letters, so they are refused here;
  // otherwise "-:" would find the ':' after 'd' in "+d:q" and pass as an option.
  if (letter == ':' || letter == '+' || letter == '-') return nullptr;
  std::size_t at = short_options.find(letter);
  if (at == std::string_view::npos) return nullptr;
  // The pointer into the spec lets the caller look at rule[1] and rule[2] for ':'; with "+d:q",
  // 'd' gives "d:q", so it takes a required argument.
  return short_options.data() + at;
}

int next_short(OptionScan& scan, std::string_view argv0, std::string_view short_options) {
  const char* element = scan.argv[scan.index];
  char letter = element[scan.short_pos++];
  // short_pos now points past the letter, so the group ends when the letter was the element's last
  // character.
  bool group_ends = element[scan.short_pos] == '\0';
  const char* rule = find_short(short_options, letter);
  const char* rest = element + scan.short_pos;
  auto finish_element = [&scan] {
    ++scan.index;
    scan.short_pos = 0;
  };

  // An unknown letter finishes the element only at the group's end, so in "-xq" the 'q' is still
  // read on the next call.
  if (rule == nullptr) {
    if (group_ends) finish_element();
    char shown[1] = {letter};
    complain(argv0, {": invalid option -- '", std::string_view(shown, 1), "'\n"});
    return kOptionError;
  }
  bool takes_argument = rule[1] == ':';
  bool optional_argument = takes_argument && rule[2] == ':';
  if (!takes_argument) {
    if (group_ends) finish_element();
    return static_cast<unsigned char>(letter);
  }
  // An option with an argument always ends its element: "-dfile" gives "file", while "-d file"
  // takes the next element as the argument.
  finish_element();
  if (!group_ends) {
    scan.argument = rest;
  } else if (optional_argument) {
    scan.argument = nullptr;
  } else if (scan.index < scan.argc) {
    scan.argument = scan.argv[scan.index++];
  } else {
    char shown[1] = {letter};
    complain(argv0, {": option requires an argument -- '", std::string_view(shown, 1), "'\n"});
    return kOptionError;
  }
  return static_cast<unsigned char>(letter);
}

int next_long(OptionScan& scan, std::string_view argv0, std::span<const LongOption> long_options) {
  // The index moves past the option first, so argv[index] is the element a required argument would
  // come from.
  const char* element = scan.argv[scan.index++];
  std::string_view body = element + 2;
  std::size_t equals = body.find('=');
  // Cut without substr: its range check would link the C++ exception
  // machinery (and its start-up allocation) into every program.
  std::string_view name = equals == std::string_view::npos ? body : std::string_view(body.data(), equals);
  // This points just past the '=': "--desc=x" gives "x", and "--desc=" gives an empty argument
  // rather than null.
  const char* inline_argument = equals == std::string_view::npos ? nullptr : element + 2 + equals + 1;

  // An exact name wins; otherwise a unique prefix, where prefixes of options
  // that behave identically count as one (as getopt_long decides).
  const LongOption* found = nullptr;
  bool ambiguous = false;
  for (const LongOption& option : long_options) {
    if (option.name == name) {
      found = &option;
      ambiguous = false;
      break;
    }
    if (!option.name.starts_with(name)) continue;
    if (found == nullptr) {
      found = &option;
    } else if (found->argument != option.argument || found->code != option.code) {
      ambiguous = true;
    }
  }
  if (found == nullptr) {
    complain(argv0, {": unrecognized option '", std::string_view(element), "'\n"});
    return kOptionError;
  }
  if (ambiguous) {
    std::string_view message[kMaxMessagePieces] = {argv0, ": option '", element, "' is ambiguous; possibilities:"};
    std::size_t count = 4;
    for (const LongOption& option : long_options) {
      if (!option.name.starts_with(name)) continue;
      // A list longer than one writev(2) takes goes out in parts.
      if (count + 3 > kMaxMessagePieces - 1) {
        write_pieces(kStderr, std::span<const std::string_view>(message, count));
        count = 0;
      }
      message[count++] = " '--";
      message[count++] = option.name;
      message[count++] = "'";
    }
    message[count++] = "\n";
    write_pieces(kStderr, std::span<const std::string_view>(message, count));
    return kOptionError;
  }

  switch (found->argument) {
    case ArgumentRule::none:
      // "--silent=x" is refused here, while "--silent" alone is accepted.
      if (inline_argument != nullptr) {
        complain(argv0, {": option '--", found->name, "' doesn't allow an argument\n"});
        return kOptionError;
      }
      scan.argument = nullptr;
      break;
    case ArgumentRule::optional:
      scan.argument = inline_argument;
      break;
    case ArgumentRule::required:
      if (inline_argument != nullptr) {
        scan.argument = inline_argument;
      } else if (scan.index < scan.argc) {
        scan.argument = scan.argv[scan.index++];
      } else {
        complain(argv0, {": option '--", found->name, "' requires an argument\n"});
        return kOptionError;
      }
      break;
  }
  return found->code;
}

}  // namespace

int next_option(OptionScan& scan, std::string_view short_options,
                std::span<const LongOption> long_options) {
  // Cleared on each call, so an option without an argument never shows the previous option's
  // value.
  scan.argument = nullptr;
  std::string_view argv0 = invocation_name(scan.argc, scan.argv, "");
  // A non-zero short_pos means the scan is inside a group such as "-dq", which goes on before any
  // new element is looked at.
  if (scan.short_pos > 0) return next_short(scan, argv0, short_options);
  if (scan.index >= scan.argc || scan.argv[scan.index] == nullptr) return kOptionsDone;

  std::string_view element = scan.argv[scan.index];
  // Parsing stops at the first operand or a lone "-" and leaves argv in place, so index then marks
  // the first operand.
  if (element.size() < 2 || element[0] != '-') return kOptionsDone;  // operand or lone "-"
  if (element == "--") {
    ++scan.index;
    return kOptionsDone;
  }
  if (element[1] == '-') return next_long(scan, argv0, long_options);
  scan.short_pos = 1;
  return next_short(scan, argv0, short_options);
}

std::string_view invocation_name(int argc, char* const* argv, std::string_view fallback) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return fallback;
  return argv[0];
}

std::string_view last_path_component(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  // A path made only of slashes, "///", gives its first character "/"; an empty path is returned
  // as is.
  if (end == std::string_view::npos) return path.empty() ? path : std::string_view(path.data(), 1);
  // Trailing slashes are cut before the last slash is searched, so "a/b//" becomes "a/b" and then
  // "b".
  path.remove_suffix(path.size() - (end + 1));
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

void write_try_help(std::string_view argv0) {
  // write_pieces is used here and in the two functions below, so each line goes out in a single
  // write.
  write_pieces(kStderr, {"Try '", argv0, " --help' for more information.\n"});
}

void write_bug_report_line(int fd) {
  write_pieces(fd, {"Please report bugs to ", kBugAddress, "\n"});
}

void write_version_banner(std::string_view program, std::string_view description) {
  write_pieces(1, {program, " -- ", description, "\nThis program is part of quarnkit ", kVersion, "\n"});
}

}  // namespace quarnkit
