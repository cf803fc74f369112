// SPDX-License-Identifier: ISC
// discsheet: converts CD track databases in the ".platterkitdb" format into
// xmcd CD database entries, one file per disc, named by the disc's CDDB
// disc id. A stand-alone utility: C library stdio and getopt, its own
// messages and exit statuses.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standalone/discsheet/disc_reader.h"
#include "standalone/discsheet/xmcd_entry.h"

namespace {

using discsheet::disc_record;

// The options and the help text that documents them, side by side.
constexpr const char kOptionString[] = "hd:l:rvx";
constexpr const char kUsage[] = "Usage: discsheet [-rvx] [-d dir] [-l len] [input]\n";

void write_help(int max_line_length) {
  std::fputs(kUsage, stdout);
  std::fputs("  -d dir  set output directory (default: current directory)\n", stdout);
  std::printf("  -l len  set maximum length for CDDB data line (default: %d)\n", max_line_length);
  std::fputs("  -r      output MS-DOS line endings (works around a bug in groovycd)\n", stdout);
  std::fputs("  -v      verbose\n", stdout);
  std::fputs("  -x      use 'xmcd' submitter string, so CDDB servers will accept upload\n", stdout);
  std::fputs("  input   input file in .platterkitdb format (default: stdin)\n", stdout);
}

[[noreturn]] void usage_error() {
  std::fputs(kUsage, stderr);
  std::fputs("  'discsheet -h' for help.\n", stderr);
  std::exit(1);
}

struct Settings {
  const char* output_dir = ".";
  int max_line_length = 76;
  const char* line_end = "\n";
  int verbosity = 0;
  const char* submitter = "discsheet 0.1";
};

// The "-l" value: a whole decimal number that leaves room on a line for the
// longest key and one written value character, an escape of two included.
// Anything else could give lines of no value characters, and the line
// splitting would never end.
bool parse_line_length(const char* text, int* length) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value > INT_MAX) return false;
  if (value < discsheet::kShortestLineLength) return false;
  *length = static_cast<int>(value);
  return true;
}

// Writes one disc's entry to "<dir>/<discid>", replacing an existing file.
// An entry that cannot be written completely is removed rather than left
// truncated; either way the caller goes on with the next disc.
void write_disc(const disc_record& disc, const Settings& settings, std::string& path,
                std::size_t dir_length) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(disc.discid));
  path.resize(dir_length);
  path += name;

  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "Cannot open %s for writing: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  const discsheet::EntrySettings entry{settings.max_line_length, settings.line_end,
                                       settings.submitter, stderr};
  int error = discsheet::write_xmcd_entry(out, disc, entry);
  if (error == 0 && std::fflush(out) != 0) error = errno;
  if (std::fclose(out) != 0 && error == 0) error = errno;
  if (error != 0) {
    std::fprintf(stderr, "Cannot write %s: %s\n", path.c_str(), std::strerror(error));
    std::remove(path.c_str());
    return;
  }
  if (settings.verbosity >= 2)
    std::fprintf(stderr, "%08x: output to %s\n", static_cast<unsigned>(disc.discid), path.c_str());
}

// The disc record is a quarter megabyte: it lives in static storage.
disc_record g_disc;
discsheet::DiscReader g_reader;

// Converts every disc of one input. False when reading it failed.
bool convert_input(std::FILE* in, const Settings& settings, std::string& path,
                   std::size_t dir_length) {
  discsheet::start_input(g_reader);
  while (discsheet::read_disc(in, g_disc, g_reader) == 1) {
    g_disc.discid = discsheet::cddb_disc_id(g_disc);
    if (settings.verbosity >= 1)
      std::fprintf(stderr, "%08x: %s / %s\n", static_cast<unsigned>(g_disc.discid), g_disc.artist,
                   g_disc.cdname);
    write_disc(g_disc, settings, path, dir_length);
  }
  return g_reader.read_error == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor would be taken by an entry file opened
  // later, and the messages meant for it would land in that entry.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1) {
      std::perror("/dev/null");
      return 1;
    }
  // getopt names the program in its diagnostics by argv[0].
  if (argc > 0) argv[0] = const_cast<char*>("discsheet");

  Settings settings;
  for (int option; (option = getopt(argc, argv, kOptionString)) != -1;) {
    switch (option) {
      case 'd':
        settings.output_dir = optarg;
        break;
      case 'l':
        if (!parse_line_length(optarg, &settings.max_line_length)) usage_error();
        break;
      case 'r':
        settings.line_end = "\r\n";
        break;
      case 'v':
        ++settings.verbosity;
        break;
      case 'x':
        settings.submitter = "xmcd 2.6 PL0";
        break;
      case 'h':
        write_help(settings.max_line_length);
        return 0;
      default:
        usage_error();
    }
  }

  std::string path = settings.output_dir;
  path += '/';
  const std::size_t dir_length = path.size();

  if (optind >= argc) {
    if (settings.verbosity >= 2) std::fputs("Reading standard input...\n", stderr);
    bool read_ok = convert_input(stdin, settings, path, dir_length);
    std::fclose(stdin);
    if (!read_ok) {
      std::fprintf(stderr, "Cannot read %s: %s\n", "standard input", std::strerror(g_reader.read_error));
      return 1;
    }
    return 0;
  }
  for (int i = optind; i < argc; ++i) {
    std::FILE* in = std::fopen(argv[i], "r");
    if (in == nullptr) {
      std::fprintf(stderr, "Cannot open %s for reading: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    if (settings.verbosity >= 2) std::fprintf(stderr, "Reading %s...\n", argv[i]);
    bool read_ok = convert_input(in, settings, path, dir_length);
    std::fclose(in);
    if (!read_ok) {
      std::fprintf(stderr, "Cannot read %s: %s\n", argv[i], std::strerror(g_reader.read_error));
      return 1;
    }
  }
  return 0;
}
