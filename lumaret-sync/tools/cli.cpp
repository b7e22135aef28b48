/*
 * Holds the command-line layer: a registry of commands, a parser that turns argument lists into
 * Options, a mapper from profile names to profiles, a manifest file reader, and helpers that print
 * errors and return exit codes. Registrar objects fill the registry while statics are built;
 * commands() returns a name-sorted copy, and usage_error prints that copy. parse_options checks
 * arguments against an OptionSpec and fills an Options, which is then read back by name.
 * read_manifest_file reads the whole file into page-backed memory and lets the parser hand back
 * whole pages it has finished with.
 */
#include "cli.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>

#include "base/diag.h"

namespace lumaret::cli {
namespace {

// Function-local so that registrars in other files may run before this file's statics.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

// Exact match of a whole name against a list of names.
bool contains(const std::vector<std::string_view>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A manifest of the largest accepted size is some tens of MiB; anything far beyond is refused
// before it is read into memory.
constexpr std::uintmax_t kMaxManifestFileBytes = 512ull << 20;

// Room for the bytes of a manifest file, mapped for them with every page in place before the read
// and never filled by this program: a read into fresh memory stops at each page to have it made,
// which costs more than the copy itself. The parser gives back the whole pages that it has read
// past.
class ManifestBytes {
 public:
  explicit ManifestBytes(std::size_t size) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages; e.g. 5000 bytes with 4096-byte pages maps 8192.
    mapped_ = (size + page - 1) / page * page;
    // An empty file maps nothing, so data() stays null and the read of zero bytes has no target to
    // fill.
    if (mapped_ == 0) return;
    // MAP_POPULATE puts in place every page before the read, so the read does not stop to have
    // each page made.
    void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    // A failed mapping is reported as an allocation failure.
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(at);
  }
  ManifestBytes(const ManifestBytes&) = delete;
  ManifestBytes& operator=(const ManifestBytes&) = delete;
  ~ManifestBytes() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
  }
  char* data() { return data_; }
  std::string_view view() const { return {data_, size_}; }
  // Frees the whole pages lying entirely below byte n; after MADV_DONTNEED the anonymous private
  // pages read back as zeros, so the parser must not look at bytes below n again.
  void drop_before(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Caps n at the file size, then rounds down to a page; e.g. n = 10000 with 4096-byte pages
    // frees up to 8192.
    const std::size_t end = std::min(n, size_) / page * page;
    // dropped_ only grows, so a call with a smaller or equal n frees nothing more.
    if (end <= dropped_) return;
    ::madvise(data_ + dropped_, end - dropped_, MADV_DONTNEED);
    dropped_ = end;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace

const std::string& Options::value(std::string_view name) const {
  // A static empty string, so the reference returned stays valid for a missing name.
  static const std::string empty;
  for (const auto& [n, v] : values_) {
    // Returns the first value given for the name.
    if (n == name) return v;
  }
  return empty;
}

bool Options::has(std::string_view name) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const auto& p) { return p.first == name; });
}

// Every value for the name, in the order the arguments gave them.
std::vector<std::string> Options::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : values_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool Options::flag(std::string_view name) const {
  return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

std::expected<Options, UsageError> parse_options(std::span<const std::string> args,
                                                 const OptionSpec& spec) {
  Options out;
  bool options_done = false;
  // An argument not beginning with "--" is positional, and after a bare "--" every argument is; a
  // single-dash argument such as "-x" is positional too.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || !arg.starts_with("--")) {
      out.positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // "--name=value" splits at the first '='; "--name=" gives an empty value.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (contains(spec.flags, name)) {
      // A flag given with "=value" is refused.
      if (inline_value) return std::unexpected(UsageError{name + " takes no value"});
      // A flag given twice is kept once, without an error.
      if (!out.flag(name)) out.flags_.push_back(name);
      continue;
    }
    // Required and optional names may appear only once; repeated names may appear any number of
    // times.
    bool once = contains(spec.required, name) || contains(spec.optional, name);
    if (!once && !contains(spec.repeated, name)) {
      return std::unexpected(UsageError{"unknown option " + name});
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // Takes the next argument as the value even when it begins with "--", so "--out --x" sets
      // out to "--x".
      value = args[++i];
    } else {
      return std::unexpected(UsageError{name + " needs a value"});
    }
    if (once && out.has(name)) return std::unexpected(UsageError{name + " given twice"});
    out.values_.emplace_back(name, std::move(value));
  }
  // Required names are checked only after every argument has been read.
  for (std::string_view name : spec.required) {
    if (!out.has(name)) return std::unexpected(UsageError{std::string(name) + " is required"});
  }
  // The positional count must match exactly; with none expected, the error names the first extra
  // argument.
  if (out.positional_.size() != spec.positional) {
    return std::unexpected(UsageError{
        spec.positional == 0 ? "unexpected argument " + out.positional_.front()
                             : "expected " + std::to_string(spec.positional) + " argument(s)"});
  }
  return out;
}

std::expected<GameProfile, UsageError> profile_from_name(std::string_view name) {
  // Only these three names map to profiles; any other name is a usage error that lists them.
  if (name == "bv") return BV_PROFILE;
  if (name == "evo") return EVO_PROFILE;
  if (name == "evo-saved") return EVO_SAVED_GAMES_PROFILE;
  return std::unexpected(
      UsageError{"unknown profile " + std::string(name) + " (use bv, evo or evo-saved)"});
}

std::expected<Manifest, std::string> read_manifest_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).text());
  // The size is checked before the file is opened or any memory is set aside for it.
  if (size > kMaxManifestFileBytes) return std::unexpected(std::string("manifest file too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(IoError::last_os_error().text());
  ManifestBytes bytes(static_cast<size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken reads short and is reported as an unexpected end
  // of file.
  if (in.gcount() != static_cast<std::streamsize>(size)) {
    return std::unexpected(IoError::from_kind(IoKind::UnexpectedEof).text());
  }
  // The parser reports how far it has read, so the pages behind it are freed while the parse goes
  // on.
  auto manifest = parse_manifest(bytes.view(), [&](std::size_t n) { bytes.drop_before(n); });
  if (!manifest) return std::unexpected(manifest.error().text);
  return std::move(*manifest);
}

int usage_error(const UsageError& error) {
  bv::diag("lumaret: {}", error.text);
  // After the error, every command's usage line is printed, sorted by name.
  for (const Command& c : commands()) bv::diag("usage: lumaret {}", c.usage);
  return kExitUsage;
}

int report(std::string_view text) {
  bv::diag("{}", text);
  return kExitFailure;
}
int report(const Error& error) { return report(error.text()); }
int report(const IoError& error) { return report(error.text()); }

// Runs while statics are built; the command is added in registration order.
Registrar::Registrar(Command command) { registry().push_back(command); }

std::vector<Command> commands() {
  // Sorts a copy, so the registry keeps its registration order.
  std::vector<Command> out = registry();
  std::sort(out.begin(), out.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  return out;
}

}  // namespace lumaret::cli
