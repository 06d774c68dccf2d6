// What a program file is, read from its own headers: a Windows (PE) or Linux (ELF) program, how
// many bytes a Windows program's image needs (so a file cut short is told from a whole one),
// and the app's build stamp, which only the app program carries, in a section of its own:
//
//   section ".tvxstmp":  "TRAILVEX-APP-STAMP 1\nbuild=<8 hex digits>\npublished=<UTC time>\n"
//
// The launcher, the publish tool and a developer copy carry no such section, so the publish tool
// can tell the app program from every other file a maker might pick up by mistake. The section
// is written by the app's own entry point (tray_main.cpp) from the build settings.
//
// Header-only and standard C++ alone: the launcher, the app and the publish tool share it. Every
// read is bounds-checked; a file of any bytes is answered, never trusted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The name of the stamp's section (at most 8 characters, so a PE section holds it whole).
#define TRAILVEX_STAMP_SECTION ".tvxstmp"

namespace trailvex::image {

inline constexpr std::string_view STAMP_SECTION = TRAILVEX_STAMP_SECTION;
inline constexpr std::string_view STAMP_HEAD = "TRAILVEX-APP-STAMP 1\n";

enum class Kind { other, windows, elf, mac, zip };

struct Facts {
  Kind kind = Kind::other;
  bool x64 = false;  // x86-64 code (PE machine 0x8664, ELF machine 62)
  // Windows: the bytes the image needs (headers, every section's data, the signature), 0 when
  // the headers do not say; a file shorter than this was cut short.
  std::uint64_t needed = 0;
  // The stamp section's bytes up to its first NUL, when the file has that section.
  std::optional<std::string> stamp;
};

struct Stamp {
  std::string build;      // 8 lower-case hexadecimal digits
  std::string published;  // YYYY-MM-DDTHH:MM:SSZ
};

namespace detail {

inline std::uint64_t le(std::string_view bytes, std::uint64_t at, int size) {
  if (at > bytes.size() || bytes.size() - at < static_cast<std::uint64_t>(size)) return 0;
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(at) + i]);
  return value;
}

inline bool has(std::string_view bytes, std::uint64_t at, std::uint64_t size) {
  return at <= bytes.size() && bytes.size() - at >= size;
}

inline std::string upto_nul(std::string_view bytes, std::uint64_t at, std::uint64_t size) {
  if (!has(bytes, at, 0)) return {};
  size = std::min<std::uint64_t>(size, bytes.size() - at);
  std::string_view text = bytes.substr(static_cast<size_t>(at), static_cast<size_t>(size));
  return std::string(text.substr(0, text.find('\0')));
}

inline void read_pe(std::string_view b, Facts& facts) {
  const std::uint64_t pe = le(b, 0x3C, 4);
  if (!has(b, pe, 24) || b.substr(static_cast<size_t>(pe), 4) != std::string_view("PE\0\0", 4))
    return;
  facts.kind = Kind::windows;
  facts.x64 = le(b, pe + 4, 2) == 0x8664;
  const std::uint64_t sections = le(b, pe + 6, 2);
  const std::uint64_t optional_size = le(b, pe + 20, 2);
  const std::uint64_t opt = pe + 24;
  const std::uint64_t magic = le(b, opt, 2);
  if (magic != 0x10B && magic != 0x20B) return;
  std::uint64_t needed = le(b, opt + 60, 4);  // SizeOfHeaders
  // The certificate table (an Authenticode signature) is the one data directory that names a
  // file offset; it lies after every section.
  const std::uint64_t directories = opt + (magic == 0x20B ? 112 : 96);
  const std::uint64_t count = le(b, opt + (magic == 0x20B ? 108 : 92), 4);
  if (count > 4 && directories + 5 * 8 <= opt + optional_size) {
    const std::uint64_t at = le(b, directories + 4 * 8, 4),
                        size = le(b, directories + 4 * 8 + 4, 4);
    if (at && size) needed = std::max(needed, at + size);
  }
  const std::uint64_t table = opt + optional_size;
  if (!has(b, table, sections * 40)) return;  // a section table cut short: nothing known
  for (std::uint64_t i = 0; i < sections; ++i) {
    const std::uint64_t s = table + i * 40;
    const std::string name = upto_nul(b, s, 8);
    const std::uint64_t virtual_size = le(b, s + 8, 4), raw_size = le(b, s + 16, 4);
    const std::uint64_t raw_at = le(b, s + 20, 4);
    if (raw_size) needed = std::max(needed, raw_at + raw_size);
    if (name == STAMP_SECTION && raw_size)
      facts.stamp = upto_nul(b, raw_at, virtual_size ? std::min(virtual_size, raw_size) : raw_size);
  }
  facts.needed = needed;
}

inline void read_elf(std::string_view b, Facts& facts) {
  facts.kind = Kind::elf;
  // Only the 64-bit little-endian form is looked into; other ELF files carry no stamp of ours.
  if (le(b, 4, 1) != 2 || le(b, 5, 1) != 1) return;
  facts.x64 = le(b, 18, 2) == 62;
  const std::uint64_t table = le(b, 0x28, 8), entry = le(b, 0x3A, 2);
  const std::uint64_t count = le(b, 0x3C, 2), names = le(b, 0x3E, 2);
  if (entry < 64 || names >= count || !has(b, table, count * entry)) return;
  const std::uint64_t names_at = le(b, table + names * entry + 0x18, 8);
  const std::uint64_t names_size = le(b, table + names * entry + 0x20, 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t s = table + i * entry;
    const std::uint64_t name_at = le(b, s, 4);
    if (name_at >= names_size) continue;
    if (upto_nul(b, names_at + name_at, names_size - name_at) != STAMP_SECTION) continue;
    if (le(b, s + 4, 4) == 8) continue;  // SHT_NOBITS: no bytes in the file
    facts.stamp = upto_nul(b, le(b, s + 0x18, 8), le(b, s + 0x20, 8));
  }
}

}  // namespace detail

// What the file whose first bytes (or all of them) are `bytes` is. With only the first bytes,
// `stamp` may be missing; `kind`, `x64` and `needed` come from the headers alone.
inline Facts inspect(std::string_view bytes) {
  Facts facts;
  if (bytes.substr(0, 2) == "MZ") {
    detail::read_pe(bytes, facts);
  } else if (bytes.substr(0, 4) ==
             "\x7f"
             "ELF") {
    detail::read_elf(bytes, facts);
  } else if (bytes.substr(0, 4) == "\xcf\xfa\xed\xfe" || bytes.substr(0, 4) == "\xce\xfa\xed\xfe" ||
             bytes.substr(0, 4) == "\xca\xfe\xba\xbe") {
    facts.kind = Kind::mac;
  } else if (bytes.substr(0, 4) == "PK\x03\x04") {
    facts.kind = Kind::zip;
  }
  return facts;
}

// A Windows program of `size` bytes whose headers are `head` is whole: its headers are those of
// an executable image and the file holds every byte they name. An empty file, or one cut short
// anywhere before its end, is not.
inline bool whole_windows_program(std::string_view head, std::uint64_t size) {
  const Facts facts = inspect(head);
  return facts.kind == Kind::windows && facts.needed > 0 && size >= facts.needed;
}

// The stamp section's text as the app writes it.
inline std::string stamp_text(const Stamp& stamp) {
  return std::string(STAMP_HEAD) + "build=" + stamp.build + "\npublished=" + stamp.published + "\n";
}

// The stamp a section's text holds: exactly the form stamp_text writes, with a build id of 8
// lower-case hexadecimal digits and a time of the form YYYY-MM-DDTHH:MM:SSZ.
inline std::optional<Stamp> parse_stamp(std::string_view text) {
  if (text.substr(0, STAMP_HEAD.size()) != STAMP_HEAD) return std::nullopt;
  text.remove_prefix(STAMP_HEAD.size());
  auto field = [&text](std::string_view key) -> std::optional<std::string> {
    if (text.substr(0, key.size()) != key) return std::nullopt;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(key.size(), end - key.size()));
    text.remove_prefix(end + 1);
    return value;
  };
  std::optional<std::string> build = field("build="), published = field("published=");
  if (!build || !published || !text.empty() || build->size() != 8) return std::nullopt;
  if (!std::all_of(build->begin(), build->end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  const std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
  if (published->size() != form.size()) return std::nullopt;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = (*published)[i];
    if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) return std::nullopt;
  }
  return Stamp{*build, *published};
}

}  // namespace trailvex::image
