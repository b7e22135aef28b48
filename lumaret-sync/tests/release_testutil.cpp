/*
 * Builds test archives in two layouts, each with a manifest entry per file giving its size,
 * SHA-256, CRC-32, method and the offset and length of its stored bytes. The plain layout appends
 * each file's stored bytes after a seeded filler gap. The ZIP layout sends each file's local
 * header and data to a sink through ZipWriter, which keeps the central directory in memory and
 * writes it with the end record in finish. The random and text generators are seeded, so the same
 * arguments give the same bytes.
 */
#include "release_testutil.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace lumaret::test {
namespace {

// Little-endian, as ZIP fields are: 0x1234 becomes the bytes 0x34 then 0x12, and only the low 16
// bits of v are written.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// An empty file has no stored bytes, whatever its method.
std::string stored_bytes(const FileSpec& f) {
  // Without this check a Deflate entry would store the encoding of an empty stream, which still
  // takes some bytes.
  if (f.content.empty()) return {};
  return f.method == Method::Store ? f.content : deflate_raw(f.content);
}

// The digest and CRC cover the uncompressed content, while offset and csize describe the stored
// bytes in the archive.
Entry entry_for(const FileSpec& f, std::uint64_t offset, std::uint64_t csize) {
  Entry e;
  e.path = f.path;
  e.size = f.content.size();
  e.sha256 = sha256_hex_of(f.content);
  e.crc32 = crc32_of(f.content);
  e.offset = offset;
  e.csize = csize;
  e.method = f.method;
  return e;
}

Manifest manifest_for(const std::string& mod_id, const std::vector<std::string>& roots) {
  Manifest m;
  m.format = 1;
  m.mod_id = mod_id;
  m.release_id = "rel-1";
  m.file_id = "file-1";
  m.version = "1.0.0";
  m.roots = roots;
  return m;
}

}  // namespace

// Each digest byte becomes two lowercase hex digits, high nibble first, so byte 0xa7 gives "a7"
// and a 32-byte digest gives 64 characters.
std::string sha256_hex_of(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string deflate_raw(std::string_view data) {
  // One and a half times the input plus 4096 bytes lets even incompressible data fit in one call;
  // if the output ran short, the stream would not reach ZSTATE_END and this throws.
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  isal_zstream s;
  isal_deflate_init(&s);
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uint32_t>(data.size());
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = static_cast<uint32_t>(out.size());
  if (isal_deflate(&s) != COMP_OK || s.internal_state.state != ZSTATE_END) {
    throw std::runtime_error("isal_deflate failed");
  }
  out.resize(s.total_out);
  return out;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Each draw fills four bytes and the last draw is cut to what remains, so n = 6 takes two draws,
  // copying 4 then 2 bytes.
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(4, n - i));
  }
  return out;
}

std::string text_bytes(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"brake ", "gear ", "tyre ", "lap ", "grip ", "apex ", "\n"};
  std::mt19937 gen(seed);
  std::string out;
  // A word is added while the text is shorter than n, so it can overrun by at most five bytes
  // before the resize: n = 10 with "gear " then "brake " reaches 11 and is cut to 10.
  out.reserve(n + 8);
  while (out.size() < n) out += words[gen() % 7];
  out.resize(n);
  return out;
}

Release build_release(const std::vector<FileSpec>& files, const std::string& mod_id,
                      const std::vector<std::string>& roots) {
  Release r;
  r.manifest = manifest_for(mod_id, roots);
  // Each gap takes the next seed, so gaps differ from one another but repeat across runs; a file
  // with no gap still uses up a seed.
  std::uint32_t filler = 1;
  for (const auto& f : files) {
    r.archive += random_bytes(f.gap_before, filler++);
    std::string stored = stored_bytes(f);
    // The offset is read before the stored bytes are appended, so it points at their first byte;
    // an empty entry records 0.
    r.manifest.entries.push_back(
        entry_for(f, stored.empty() ? 0 : r.archive.size(), stored.size()));
    r.archive += stored;
  }
  r.manifest.archive_size = r.archive.size();
  return r;
}

ZipWriter::ZipWriter(std::function<void(std::string_view)> out, Manifest manifest)
    : out_(std::move(out)), manifest_(std::move(manifest)) {}

void ZipWriter::add(const FileSpec& f) {
  const std::string stored = stored_bytes(f);
  const std::uint32_t crc = crc32_of(f.content);
  const std::uint16_t method = f.method == Method::Store ? 0 : 8;
  // Taken before the header is written, because the central record points at the local header
  // while the manifest entry points past it.
  const auto header_at = static_cast<std::uint32_t>(at_);
  std::string header;
  put32(header, 0x04034b50);
  put16(header, 20);      // version needed
  put16(header, 0x0800);  // UTF-8 names
  put16(header, method);
  put16(header, 0);     // time
  put16(header, 0x21);  // date 1980-01-01
  put32(header, crc);
  put32(header, static_cast<std::uint32_t>(stored.size()));
  put32(header, static_cast<std::uint32_t>(f.content.size()));
  put16(header, static_cast<std::uint32_t>(f.path.size()));
  put16(header, 0);
  header += f.path;
  write(header);
  // at_ is now past the header and name, so the entry's offset is where the stored data starts.
  manifest_.entries.push_back(entry_for(f, stored.empty() ? 0 : at_, stored.size()));
  write(stored);

  put32(central_, 0x02014b50);
  put16(central_, 0x031e);  // made by: unix, 3.0
  put16(central_, 20);
  put16(central_, 0x0800);
  put16(central_, method);
  put16(central_, 0);
  put16(central_, 0x21);
  put32(central_, crc);
  put32(central_, static_cast<std::uint32_t>(stored.size()));
  put32(central_, static_cast<std::uint32_t>(f.content.size()));
  put16(central_, static_cast<std::uint32_t>(f.path.size()));
  put16(central_, 0);  // extra
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  // External attributes: a regular file's Unix mode with permissions 0644 in the high 16 bits, as
  // the record is marked made by Unix.
  put32(central_, 0100644u << 16);
  put32(central_, header_at);
  central_ += f.path;
}

Manifest ZipWriter::finish() {
  const auto central_at = static_cast<std::uint32_t>(at_);
  const auto count = static_cast<std::uint32_t>(manifest_.entries.size());
  // The end record is appended to the directory so both go out in one write; central_ is left
  // moved-from.
  std::string end = std::move(central_);
  const auto central_size = static_cast<std::uint32_t>(end.size());
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, count);
  put16(end, count);
  put32(end, central_size);
  put32(end, central_at);
  put16(end, 0);
  write(end);
  manifest_.archive_size = at_;
  return std::move(manifest_);
}

// Every byte goes through here, which keeps at_ equal to the offset of the next byte written.
void ZipWriter::write(std::string_view bytes) {
  out_(bytes);
  at_ += bytes.size();
}

Release build_zip_release(const std::vector<FileSpec>& files, const std::string& mod_id,
                          const std::vector<std::string>& roots) {
  Release r;
  ZipWriter zip([&r](std::string_view bytes) { r.archive += bytes; }, manifest_for(mod_id, roots));
  for (const auto& f : files) zip.add(f);
  r.manifest = zip.finish();
  return r;
}

void write_release(const Release& release, const std::filesystem::path& archive_path,
                   const std::filesystem::path& manifest_path) {
  // Creates missing parent folders and replaces any existing file; the stream is checked after the
  // write, so a failed open or write throws with the path.
  auto put = [](const std::filesystem::path& p, std::string_view text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
  };
  put(archive_path, release.archive);
  if (!manifest_path.empty()) put(manifest_path, write_manifest(release.manifest));
}

}  // namespace lumaret::test
